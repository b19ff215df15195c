// The operator's commands for releasing in waves: set-group, pin-device, unpin-device and
// `rollout start|status|next|pause|resume|abort`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

// `rollout status` as printed: a table, or one JSON object for scripts.
std::string RolloutText(const RolloutRow& rollout, const std::vector<WaveCounts>& waves);
std::string RolloutJson(const RolloutRow& rollout, const std::vector<WaveCounts>& waves);

// Runs `command` with its own arguments; none when it is not one of these commands.
std::optional<int> RunRolloutCommand(const std::string& command, const std::string& root, const std::string& database,
                                     const std::vector<std::string>& rest);

}  // namespace qrv::server
