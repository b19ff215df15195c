/*
 * Keeps live sessions in one map keyed by token and holds one mutex for each access to it. Create
 * adds a session, Find hands out copies and restarts the idle clock, and SetLogDir changes the
 * stored entry, so a copy taken earlier does not show the change. No timer runs: an expired entry
 * leaves when Find meets it or when the next Create sweeps the map.
 */
#include "memory_sessions.h"

#include <openssl/rand.h>

namespace qrv::server {

namespace {

// Beyond this many live sessions the oldest is dropped, so a flood of logins cannot grow memory
// without bound.
constexpr size_t kMaxSessions = 10000;

}  // namespace

MemorySessionStore::MemorySessionStore(std::chrono::seconds idleLimit) : idleLimit_(idleLimit) {}

// Expects the caller to hold mutex_. The second loop makes room for the entry Create is about to
// insert: at 10000 sessions it drops one, and the insert brings the map back to 10000.
void MemorySessionStore::DropIdle(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.lastUsed > idleLimit_) {
      it = sessions_.erase(it);
      continue;
    }
    ++it;
  }
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) {
        oldest = it;
      }
    }
    sessions_.erase(oldest);
  }
}

std::string MemorySessionStore::Create(const std::string& serial, std::shared_ptr<const CardList> list) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // High half first: 0xA7 becomes "a7".
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropIdle(now);
  Entry entry;
  entry.session.serial = serial;
  entry.session.list = std::move(list);
  entry.lastUsed = now;
  sessions_[token] = std::move(entry);
  return token;
}

std::optional<ListSession> MemorySessionStore::Find(const std::string& token) {
  if (token.empty()) {
    return std::nullopt;
  }
  // Read before the lock, so another thread may have stored a slightly later lastUsed; the
  // difference is then negative and counts as not idle.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) {
    return std::nullopt;
  }
  if (now - it->second.lastUsed > idleLimit_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second.session;
}

void MemorySessionStore::SetLogDir(const std::string& token, const std::string& dir, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) {
    return;
  }
  it->second.session.logDir = dir;
  it->second.session.logDirRefused = refused;
}

void MemorySessionStore::End(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(token);
}

// Includes expired sessions that have not been swept yet.
size_t MemorySessionStore::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace qrv::server
