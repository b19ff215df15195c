#include "fleet/login_throttle.h"

#include <algorithm>
#include <cmath>

namespace qrv::server {

void LoginThrottle::Refill(Bucket& bucket, int64_t nowMs) const {
  if (nowMs > bucket.atMs) {
    bucket.spent = std::max(0.0, bucket.spent - static_cast<double>(nowMs - bucket.atMs) / budget_.refillMs);
    bucket.atMs = nowMs;
  }
}

int64_t LoginThrottle::WaitMs(const std::string& address, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = buckets_.find(address);
  if (found == buckets_.end()) {
    return 0;
  }
  Bucket& bucket = found->second;
  Refill(bucket, nowMs);
  double over = bucket.spent - (budget_.burst - 1);
  return over <= 0 ? 0 : static_cast<int64_t>(std::ceil(over * budget_.refillMs));
}

void LoginThrottle::Refused(const std::string& address, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buckets_.size() >= budget_.addresses && buckets_.find(address) == buckets_.end()) {
    // Forget the addresses whose budget is whole again; should the table still be full, start
    // afresh rather than grow without bound.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      Refill(it->second, nowMs);
      it = it->second.spent == 0 ? buckets_.erase(it) : std::next(it);
    }
    if (buckets_.size() >= budget_.addresses) {
      buckets_.clear();
    }
  }
  Bucket& bucket = buckets_[address];
  Refill(bucket, nowMs);
  bucket.atMs = std::max(bucket.atMs, nowMs);
  bucket.spent += 1;
}

}  // namespace qrv::server
