#include "fleet/run_state.h"

#include "fleet/releases.h"

namespace qrv::server {

const char* RunState(const DeviceInventoryRow& device, int64_t nowMs) {
  if (device.lastRunStartedMs == 0) return "none";
  if (device.lastRunClosed) return "closed";
  return nowMs - device.lastRunStartedMs < kSessionIdle.count() ? "open" : "unfinished";
}

}  // namespace qrv::server
