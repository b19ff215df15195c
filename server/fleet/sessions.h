// Sessions opened by a file list: a random cookie bound to one device and the release it was
// listed from, kept in the store so that any instance, and the same one after a restart, knows it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/store.h"

namespace qrv::server {

constexpr char kSessionCookie[] = "QRVSESSION";

using Session = SessionRow;

// What serving a file needs of a session; neither changes during the session's life.
struct FileSession {
  std::string serial;
  int64_t releaseId = 0;
};

class SessionStore {
 public:
  // `rememberFor`: how long a file lookup may be answered from this instance's memory (kept
  // well below the idle limit) when the store can tell of every device disabled or removed.
  explicit SessionStore(Store& store, std::chrono::milliseconds idleLimit = std::chrono::hours(2),
                        std::chrono::milliseconds rememberFor = std::chrono::seconds(5));

  // A new session; the token is 32 hex digits from the OpenSSL random source. Failed when there
  // are no random bytes or the store did not take it. `rolloutId`: the rollout whose release it is
  // listed (0: none).
  Found<std::string> Create(const std::string& serial, int64_t releaseId, int64_t rolloutId = 0);
  // The session; missing when unknown, idle too long, or its device is gone or disabled. Marks it used.
  Found<Session> Find(const std::string& token);
  // Find for a file request: may be answered from memory, so a device's many files cost one
  // database round trip every few seconds instead of one each.
  Found<FileSession> FindForFile(const std::string& token);
  Wrote SetLogDir(const std::string& token, const std::string& dir, bool refused);
  // The closing request: ends the session and closes its run, with the files counted here;
  // nothing for no session. When the store fails the counts stay here for the next try.
  Wrote End(const std::string& token);
  // A file answered for the session: counted in memory, so a file request writes nothing.
  void CountFile(const std::string& token);
  // Adds the files counted here to their runs in one write; the server calls it every few
  // seconds, and it runs once more when the store of sessions goes.
  void FlushFileCounts();
  ~SessionStore();

  // What the store keys a token by: its SHA-256 in hex, so the store never holds a cookie.
  static std::string TokenHash(const std::string& token);

 private:
  int64_t NowMs() const;

  struct Remembered {
    FileSession session;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point at;
  };

  Store& store_;
  int64_t idleMs_;
  std::chrono::milliseconds rememberFor_;
  std::mutex mutex_;
  std::unordered_map<std::string, Remembered> remembered_;  // by token hash
  std::mutex countsMutex_;
  std::unordered_map<std::string, uint32_t> filesCounted_;  // by token hash, since the last flush
  // When this instance last swept idle sessions out of the store.
  std::atomic<int64_t> lastSweepMs_{0};
};

}  // namespace qrv::server
