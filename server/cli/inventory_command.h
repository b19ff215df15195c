// The operator's view of the devices: `devices` prints what each one did last and the logs it
// uploaded, as a table or as JSON for scripts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/run_state.h"
#include "store/store.h"

namespace qrv::server {

// The inventory and each listed device's logs, as printed by `devices`.
std::string InventoryText(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs);
std::string InventoryJson(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs);

// `devices [--format text|json] [SERIAL-PART]`; none when `command` is another one.
std::optional<int> RunInventoryCommand(const std::string& command, const std::string& root, const std::string& database,
                                       const std::vector<std::string>& rest);

}  // namespace qrv::server
