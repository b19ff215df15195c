#include "sessions.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "hex.h"

namespace qrv::server {

namespace {

// Idle sessions are only ever refused by Find; sweeping them out now and then keeps the table
// from growing with every device that never said goodbye.
constexpr int64_t kSweepEveryMs = 60 * 1000;

}  // namespace

SessionStore::SessionStore(Store& store, std::chrono::milliseconds idleLimit)
    : store_(store), idleMs_(idleLimit.count()) {}

// Wall-clock time, since the store's times must mean the same to other instances and after a
// restart.
int64_t SessionStore::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SessionStore::TokenHash(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return ToHex(digest, sizeof digest);
}

std::string SessionStore::Create(const std::string& serial, int64_t releaseId) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  std::string token = ToHex(bytes, sizeof bytes);
  int64_t now = NowMs();
  int64_t last = lastSweepMs_.load();
  // The exchange lets one of several threads arriving together do the sweep; the losers go
  // straight on. The mark starts at 0, so an instance's first Create sweeps.
  if (now - last >= kSweepEveryMs && lastSweepMs_.compare_exchange_strong(last, now)) {
    store_.DropIdleSessions(now, idleMs_);
  }
  SessionRow row;
  row.serial = serial;
  row.releaseId = releaseId;
  if (!store_.CreateSession(TokenHash(token), row, now)) {
    return {};
  }
  return token;
}

std::optional<Session> SessionStore::Find(const std::string& token) {
  if (token.empty()) {
    return std::nullopt;
  }
  return store_.FindSession(TokenHash(token), NowMs(), idleMs_);
}

void SessionStore::SetLogDir(const std::string& token, const std::string& dir, bool refused) {
  if (!token.empty()) {
    store_.SetSessionLogDir(TokenHash(token), dir, refused);
  }
}

void SessionStore::End(const std::string& token) {
  if (!token.empty()) {
    store_.EndSession(TokenHash(token));
  }
}

}  // namespace qrv::server
