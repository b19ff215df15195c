// Sessions opened by a file list: a random cookie bound to one device and the release it was
// listed from, kept in the store so that any instance, and the same one after a restart, knows it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "store.h"

namespace qrv::server {

constexpr char kSessionCookie[] = "QRVSESSION";

using Session = SessionRow;

class SessionStore {
 public:
  explicit SessionStore(Store& store, std::chrono::milliseconds idleLimit = std::chrono::hours(2));

  // A new session; the token is 32 hex digits from the OpenSSL random source. Empty on failure
  // (no random bytes, or the store refused: an unknown device or release).
  std::string Create(const std::string& serial, int64_t releaseId);
  // The session, or none when unknown, idle too long, or its device is gone or disabled. Marks it used.
  std::optional<Session> Find(const std::string& token);
  void SetLogDir(const std::string& token, const std::string& dir, bool refused);
  void End(const std::string& token);

  // What the store keys a token by: its SHA-256 in hex, so the store never holds a cookie.
  static std::string TokenHash(const std::string& token);

 private:
  int64_t NowMs() const;

  Store& store_;
  int64_t idleMs_;
  // When this instance last swept idle sessions out of the store.
  std::atomic<int64_t> lastSweepMs_{0};
};

}  // namespace qrv::server
