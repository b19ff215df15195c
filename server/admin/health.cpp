#include "admin/health.h"

#include <unistd.h>

#include <cerrno>

#include "fleet/releases.h"

namespace qrv::server {

namespace fs = std::filesystem;

// A figure the store cannot give is left out, never written as 0: a dashboard then shows a gap
// where the database failed instead of a fleet with no release and nobody updating. A database
// that does not answer at once is not waited for: a scrape has its own time-out.
std::string StoreGauges(Store& store) {
  int64_t now = NowMs();
  int64_t idle = kSessionIdle.count();
  std::string why;
  bool up = store.Ping(&why);
  std::string out =
      "# HELP qrv_live_sessions Sessions used within the idle limit, on every instance.\n"
      "# TYPE qrv_live_sessions gauge\n";
  Found<size_t> live = up ? store.LiveSessions(now, idle) : Found<size_t>::Failure(why);
  if (live.ok()) {
    out += "qrv_live_sessions " + std::to_string(*live) + "\n";
  }
  out +=
      "# HELP qrv_current_release The release new sessions are listed from (0: none).\n"
      "# TYPE qrv_current_release gauge\n";
  Found<int64_t> current = up ? store.CurrentRelease() : Found<int64_t>::Failure(why);
  if (!current.failed()) {
    out += "qrv_current_release " + std::to_string(current.ok() ? *current : 0) + "\n";
  }
  out +=
      "# HELP qrv_devices_updating Devices with a live session, by the release it was listed from.\n"
      "# TYPE qrv_devices_updating gauge\n";
  Found<std::vector<std::pair<int64_t, size_t>>> updating =
      up ? store.LiveDevicesByRelease(now, idle) : Found<std::vector<std::pair<int64_t, size_t>>>::Failure(why);
  if (updating.ok()) {
    for (const auto& [release, devices] : *updating) {
      out += "qrv_devices_updating{release=\"" + std::to_string(release) + "\"} " + std::to_string(devices) + "\n";
    }
  }
  Found<RolloutRow> rollout = up ? store.LatestRollout() : Found<RolloutRow>::Failure(why);
  if (!rollout.ok()) return out;
  Found<std::vector<WaveCounts>> waves = store.RolloutWaves(rollout->id, now, idle);
  std::string id = std::to_string(rollout->id);
  out +=
      "# HELP qrv_rollout_state The newest rollout's state (1 for the one it is in) and release.\n"
      "# TYPE qrv_rollout_state gauge\n";
  for (const char* state : {kRolloutRunning, kRolloutPaused, kRolloutHalted, kRolloutAborted, kRolloutCompleted}) {
    out += "qrv_rollout_state{rollout=\"" + id + "\",release=\"" + std::to_string(rollout->releaseId) + "\",state=\"" +
           state + "\"} " + (rollout->state == state ? "1" : "0") + "\n";
  }
  out +=
      "# HELP qrv_rollout_devices The newest rollout's devices by wave and where they stand.\n"
      "# TYPE qrv_rollout_devices gauge\n";
  for (const WaveCounts& w : waves.ok() ? *waves : std::vector<WaveCounts>{}) {
    size_t ended = w.complete + w.failed + w.unfinished;
    const std::pair<const char*, size_t> states[] = {{"waiting", w.devices - w.listed},
                                                     {"updating", w.listed > ended ? w.listed - ended : 0},
                                                     {"complete", w.complete},
                                                     {"failed", w.failed},
                                                     {"unfinished", w.unfinished}};
    for (const auto& [state, count] : states) {
      out += "qrv_rollout_devices{rollout=\"" + id + "\",wave=\"" + std::to_string(w.wave + 1) + "\",state=\"" + state +
             "\"} " + std::to_string(count) + "\n";
    }
  }
  return out;
}

bool Healthy(Store& store, const fs::path& root, std::string* why) {
  std::string error;
  if (!store.Ping(&error)) {
    *why = "the database does not answer";
    return false;
  }
  // Release contents and uploaded logs live in the shared folder; without it no file answer is right.
  for (const char* folder : {"", "objects"}) {
    fs::path path = root / folder;
    // A root with no release yet has no objects/ either.
    if (::access(path.c_str(), R_OK | X_OK) != 0 && (errno != ENOENT || path == root)) {
      *why = "the shared folder " + path.string() + " cannot be read";
      return false;
    }
  }
  return true;
}

}  // namespace qrv::server
