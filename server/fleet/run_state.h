// How a device's last run stands, as the operator's views name it.
#pragma once
#include <cstdint>

#include "store/device_records.h"

namespace qrv::server {

// The last run as an operator reads it: "none" (never listed), "closed" (reached its closing
// request), "open" (may still be going on: within the session idle limit), "unfinished" (the
// device went silent before its closing request).
const char* RunState(const DeviceInventoryRow& device, int64_t nowMs);

}  // namespace qrv::server
