// Releases: immutable card trees. Each file's content is stored once in the root's objects/
// folder, named by its SHA-256 and framed as the file answer ("BF" and the content), so a file
// answer is an object sent as it stands; the store holds each release's list.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/object_store.h"
#include "store/store.h"

namespace qrv::server {

// How long a session stays live unused; a release one was listed from is never pruned.
constexpr std::chrono::milliseconds kSessionIdle = std::chrono::hours(2);
// Prune leaves unnamed objects younger than this: a publish running elsewhere on the shared
// root may have written or reused them and not committed its release yet.
constexpr std::chrono::seconds kObjectGrace = std::chrono::hours(1);

int64_t NowMs();

// Held while a release is published or objects are pruned, so that on one machine these never
// overlap; released when the object goes.
class PublishLock {
 public:
  explicit PublishLock(const std::filesystem::path& root);
  ~PublishLock();
  PublishLock(const PublishLock&) = delete;
  PublishLock& operator=(const PublishLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct PublishReport {
  std::optional<int64_t> id;  // none: nothing was published, see error
  std::string error;
  std::vector<std::string> skipped;  // files the listing rules left out, and manifest names not found
  size_t files = 0;
  uint64_t bytes = 0;
  size_t newObjects = 0;
  size_t compressed = 0;  // compressed forms made by this publish
  size_t deltas = 0;      // deltas made by this publish, against the same names in earlier releases
};

// How the forms beside each object are made (content/object_store.h): zstd at this level, deltas
// against the same name in the newest deltaBases releases before, each form given up (and
// recorded as tried) past its time or once no smaller than what it replaces.
struct FormLimits {
  int level = 19;
  size_t deltaBases = 3;
  std::chrono::milliseconds timeLimit = std::chrono::minutes(5);
};

// Publishes `tree` as a new release, current unless `makeCurrent` is false (staged for a
// rollout). `manifestList`: the file naming the manifest-judged files (missing: none are). Takes
// the publish lock.
PublishReport Publish(Store& store, const std::filesystem::path& root, const std::filesystem::path& tree,
                      const std::filesystem::path& manifestList, bool makeCurrent = true, const FormLimits& forms = {});

// For serve: a root holding card/ and no release yet gets card/ (with manifest-check.txt)
// published, once however many instances start together. Empty report id when nothing was done.
PublishReport PublishCardIfNoRelease(Store& store, const std::filesystem::path& root);

struct PruneReport {
  std::vector<int64_t> removed;
  std::vector<int64_t> keptForSessions;  // beyond the newest N but some live session was listed from it
  size_t objectsRemoved = 0;
  uint64_t objectBytesRemoved = 0;
  size_t objectsTooYoung = 0;  // unnamed, but within the grace period
  std::string error;
};

// Removes releases beyond the newest `keep` (never the current one, never one a live session was
// listed from), then the objects no remaining release names that are older than `grace`, and
// temporary files of publishes that died.
PruneReport Prune(Store& store, const std::filesystem::path& root, size_t keep,
                  std::chrono::seconds grace = kObjectGrace);

}  // namespace qrv::server
