// The operator's view of the devices: `devices` prints what each one did last and the logs it
// uploaded, as a table or as JSON for scripts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

// The last run as an operator reads it: "none" (never listed), "closed" (reached its closing
// request), "open" (may still be going on: within the session idle limit), "unfinished" (the
// device went silent before its closing request).
const char* RunState(const DeviceInventoryRow& device, int64_t nowMs);

// The inventory and each listed device's logs, as printed by `devices`.
std::string InventoryText(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs);
std::string InventoryJson(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs);

// `devices [--format text|json] [SERIAL-PART]`; none when `command` is another one.
std::optional<int> RunInventoryCommand(const std::string& command, const std::string& root, const std::string& database,
                                       const std::vector<std::string>& rest);

}  // namespace qrv::server
