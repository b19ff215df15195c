// The releases an instance serves, loaded from the store once per release and shared by every
// session listed from it: releases never change, so neither do their lists nor list answers.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

struct ServedRelease {
  int64_t id = 0;
  std::vector<ReleaseFile> files;
  std::optional<std::string> listAnswer;  // none: the list cannot be carried (no file, too many)
};

class ReleaseCache {
 public:
  explicit ReleaseCache(size_t capacity = 8) : capacity_(capacity) {}
  // The release as stored; missing when the store does not know it. Keeps the most recently used
  // releases; one evicted while sessions still use it is loaded again.
  Found<std::shared_ptr<const ServedRelease>> Get(Store& store, int64_t id);

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::list<std::shared_ptr<const ServedRelease>> recent_;  // most recent first
};

}  // namespace qrv::server
