// The operator's release commands: publish, releases, make-current, prune.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utc_time.h"
#include "store/store.h"

namespace qrv::server {

// Makes the root folder, with its parents, when it is missing, and says so on standard error;
// false, with the reason there, when it cannot be made.
bool EnsureRootFolder(const std::string& root);
// The store an operator's command works on (its root made first when missing); none, with the
// reason on standard error, when it cannot be opened.
std::unique_ptr<Store> OpenStoreForCommand(const std::string& root, const std::string& database);

// Runs `command` with its own arguments (`rest`, the common options taken out); none when
// `command` is not a release command. The exit status otherwise.
std::optional<int> RunReleaseCommand(const std::string& command, const std::string& root, const std::string& database,
                                     const std::vector<std::string>& rest);

}  // namespace qrv::server
