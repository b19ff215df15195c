// The in-memory sessions the handlers use until they move to SessionStore (sessions.h): a random
// cookie bound to one device and the exact list it got.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "card_index.h"
#include "sessions.h"

namespace qrv::server {

struct ListSession {
  std::string serial;
  std::shared_ptr<const CardList> list;
  // The folder the device last announced for its logs, '/'-separated ("" is the log root).
  std::string logDir;
  // The last announcement was refused: uploads are refused until a valid one arrives, so files
  // never land in a folder the device did not mean.
  bool logDirRefused = false;
};

class MemorySessionStore {
 public:
  explicit MemorySessionStore(std::chrono::seconds idleLimit = std::chrono::hours(2));

  // A new session; the token is 32 hex digits from the OpenSSL random source, empty on failure.
  std::string Create(const std::string& serial, std::shared_ptr<const CardList> list);
  // A copy of the session, or none when unknown or idle too long. Marks it used.
  std::optional<ListSession> Find(const std::string& token);
  void SetLogDir(const std::string& token, const std::string& dir, bool refused);
  void End(const std::string& token);
  size_t Count();

 private:
  struct Entry {
    ListSession session;
    std::chrono::steady_clock::time_point lastUsed;
  };
  void DropIdle(std::chrono::steady_clock::time_point now);

  std::chrono::seconds idleLimit_;
  std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
};

}  // namespace qrv::server
