#include "fleet/release_cache.h"

#include "fleet/card_index.h"

namespace qrv::server {

Found<std::shared_ptr<const ServedRelease>> ReleaseCache::Get(Store& store, int64_t id) {
  using Served = Found<std::shared_ptr<const ServedRelease>>;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if ((*it)->id == id) {
      recent_.splice(recent_.begin(), recent_, it);
      return Served::Of(recent_.front());
    }
  }
  // Loaded under the lock: at most once per release, and only when a release is first asked for.
  Found<std::vector<ReleaseFile>> files = store.ReleaseFiles(id);
  if (files.failed()) {
    return Served::Failure(files.error());
  }
  if (files.missing()) {
    return Served::Missing();
  }
  auto release = std::make_shared<ServedRelease>();
  release->id = id;
  release->files = std::move(*files);
  release->listAnswer = EncodeListAnswer(release->files);
  recent_.push_front(release);
  if (recent_.size() > capacity_) {
    recent_.pop_back();
  }
  return Served::Of(std::move(release));
}

}  // namespace qrv::server
