// The store's sessions, each bound to a device and the release it was listed from, and the runs
// they open in the device's activity.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/found.h"

namespace qrv::server {

struct SessionRow {
  std::string serial;
  int64_t releaseId = 0;
  // The folder the device last announced for its logs, '/'-separated ("" is the log root).
  std::string logDir;
  // The last announcement was refused: uploads are refused until a valid one arrives.
  bool logDirRefused = false;
  // The rollout whose release the session was listed (0: none): its run counts for that rollout.
  int64_t rolloutId = 0;
};

// Sessions are keyed by the SHA-256 of the cookie's token, so the store never holds a cookie.
// A session is live while its device exists and is enabled and it was used within idleMs.
class SessionRecords {
 public:
  virtual ~SessionRecords() = default;

  // Creating one is an accepted login that listed the session's release: it starts the device's
  // last run in the inventory.
  virtual Wrote CreateSession(const std::string& tokenHash, const SessionRow& session, int64_t nowMs) = 0;
  // Marks the session used; missing when it is not live.
  virtual Found<SessionRow> FindSession(const std::string& tokenHash, int64_t nowMs, int64_t idleMs) = 0;
  // Nothing when no such session exists.
  virtual Wrote SetSessionLogDir(const std::string& tokenHash, const std::string& dir, bool refused) = 0;
  // The closing request: the session ends and its run is marked closed, with `files` fetched on
  // this instance not yet added by AddRunFiles; nothing when the session had ended already.
  virtual Wrote EndSession(const std::string& tokenHash, uint32_t files = 0, int64_t nowMs = 0) = 0;
  // Files fetched per session (by token hash) since the last call, added to their runs in one
  // write. A session that has ended still counts for its run; one replaced by a newer run does not.
  virtual Wrote AddRunFiles(const std::vector<std::pair<std::string, uint32_t>>& filesBySession) = 0;
  virtual Found<size_t> LiveSessions(int64_t nowMs, int64_t idleMs) = 0;
  // Live sessions' devices counted by the release they were listed from.
  virtual Found<std::vector<std::pair<int64_t, size_t>>> LiveDevicesByRelease(int64_t nowMs, int64_t idleMs) = 0;
  // Deletes the sessions idle longer than idleMs; how many went.
  virtual Found<size_t> DropIdleSessions(int64_t nowMs, int64_t idleMs) = 0;
};

}  // namespace qrv::server
