#include "fleet/sessions.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "common/hex.h"

namespace qrv::server {

namespace {

// Idle sessions are only ever refused by Find; sweeping them out now and then keeps the table
// from growing with every device that never said goodbye.
constexpr int64_t kSweepEveryMs = 60 * 1000;
// Memory stays bounded however many devices pass through between expiries.
constexpr size_t kMostRemembered = 100000;

}  // namespace

SessionStore::SessionStore(Store& store, std::chrono::milliseconds idleLimit, std::chrono::milliseconds rememberFor)
    // A remembered answer never outlives the idle limit's margin: the real lookup that touches
    // the session runs at least that often.
    : store_(store), idleMs_(idleLimit.count()), rememberFor_(std::min(rememberFor, idleLimit / 4)) {}

int64_t SessionStore::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SessionStore::TokenHash(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return ToHex(digest, sizeof digest);
}

Found<std::string> SessionStore::Create(const std::string& serial, int64_t releaseId, int64_t rolloutId) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Found<std::string>::Failure("no random bytes for a session");
  }
  std::string token = ToHex(bytes, sizeof bytes);
  int64_t now = NowMs();
  int64_t last = lastSweepMs_.load();
  if (now - last >= kSweepEveryMs && lastSweepMs_.compare_exchange_strong(last, now)) {
    store_.DropIdleSessions(now, idleMs_);
  }
  SessionRow row;
  row.serial = serial;
  row.releaseId = releaseId;
  row.rolloutId = rolloutId;
  Wrote created = store_.CreateSession(TokenHash(token), row, now);
  if (!created.took()) {
    return Found<std::string>::Failure(created.error());
  }
  return Found<std::string>::Of(token);
}

Found<Session> SessionStore::Find(const std::string& token) {
  if (token.empty()) {
    return Found<Session>::Missing();
  }
  return store_.FindSession(TokenHash(token), NowMs(), idleMs_);
}

Found<FileSession> SessionStore::FindForFile(const std::string& token) {
  if (token.empty()) {
    return Found<FileSession>::Missing();
  }
  // Read before the lookup: a change committed meanwhile leaves the answer already stale.
  std::optional<uint64_t> generation = store_.ChangeGeneration();
  std::string hash = TokenHash(token);
  auto now = std::chrono::steady_clock::now();
  if (generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remembered_.find(hash);
    if (it != remembered_.end() && it->second.generation == *generation && now - it->second.at < rememberFor_) {
      return Found<FileSession>::Of(it->second.session);
    }
  }
  Found<Session> found = store_.FindSession(hash, NowMs(), idleMs_);
  if (found.failed()) {
    return Found<FileSession>::Failure(found.error());
  }
  if (!generation) {
    if (found.missing()) return Found<FileSession>::Missing();
    return Found<FileSession>::Of(FileSession{found->serial, found->releaseId});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (found.missing()) {
    remembered_.erase(hash);
    return Found<FileSession>::Missing();
  }
  if (remembered_.size() >= kMostRemembered) {
    for (auto it = remembered_.begin(); it != remembered_.end();) {
      bool stale = it->second.generation != *generation || now - it->second.at >= rememberFor_;
      it = stale ? remembered_.erase(it) : std::next(it);
    }
    if (remembered_.size() >= kMostRemembered) remembered_.clear();
  }
  FileSession session{found->serial, found->releaseId};
  remembered_[hash] = Remembered{session, *generation, now};
  return Found<FileSession>::Of(session);
}

Wrote SessionStore::SetLogDir(const std::string& token, const std::string& dir, bool refused) {
  if (token.empty()) {
    return Wrote::Nothing();
  }
  return store_.SetSessionLogDir(TokenHash(token), dir, refused);
}

Wrote SessionStore::End(const std::string& token) {
  if (token.empty()) {
    return Wrote::Nothing();
  }
  std::string hash = TokenHash(token);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remembered_.erase(hash);
  }
  uint32_t files = 0;
  {
    std::lock_guard<std::mutex> lock(countsMutex_);
    auto it = filesCounted_.find(hash);
    if (it != filesCounted_.end()) {
      files = it->second;
      filesCounted_.erase(it);
    }
  }
  Wrote ended = store_.EndSession(hash, files, NowMs());
  if (ended.failed() && files > 0) {
    std::lock_guard<std::mutex> lock(countsMutex_);
    filesCounted_[hash] += files;
  }
  return ended;
}

void SessionStore::CountFile(const std::string& token) {
  if (!token.empty()) {
    std::string hash = TokenHash(token);
    std::lock_guard<std::mutex> lock(countsMutex_);
    ++filesCounted_[hash];
  }
}

void SessionStore::FlushFileCounts() {
  std::unordered_map<std::string, uint32_t> counted;
  {
    std::lock_guard<std::mutex> lock(countsMutex_);
    counted.swap(filesCounted_);
  }
  if (store_.AddRunFiles(std::vector<std::pair<std::string, uint32_t>>(counted.begin(), counted.end())).failed()) {
    // Kept for the next flush: a run's count arrives late rather than never.
    std::lock_guard<std::mutex> lock(countsMutex_);
    for (const auto& [hash, files] : counted) filesCounted_[hash] += files;
  }
}

SessionStore::~SessionStore() { FlushFileCounts(); }

}  // namespace qrv::server
