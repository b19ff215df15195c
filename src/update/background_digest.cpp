/*
 * Feeds a stream of chunks to an MD5 object, either directly in Add or through a queue emptied by
 * one worker thread that later streams reuse. The mutex guards the queue, the spare buffers and
 * the flags, but not md5_: the worker updates it unlocked while working_ is set, so Start and
 * Finish wait until it is idle before touching it.
 */
#include "update/background_digest.h"

#include <cstring>
#include <utility>

namespace qrv {

BackgroundDigest::~BackgroundDigest() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep. Chunks still queued are dropped.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundDigest::WaitUntilIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return queue_.empty() && !working_; });
}

void BackgroundDigest::Start(bool behind) {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& chunk : queue_) {
      // Only waiting chunks are subtracted; the worker subtracts the one it holds, so the count is
      // zero once it is idle.
      queuedBytes_ -= chunk.size();
      spare_.push_back(std::move(chunk));
    }
    queue_.clear();
    WaitUntilIdle(lock);
  }
  md5_ = std::make_unique<Md5>();
  behind_ = behind;
  if (behind_ && !thread_.joinable()) thread_ = std::thread([this] { DigestQueued(); });
}

void BackgroundDigest::Add(const void* data, size_t size) {
  if (size == 0 || md5_ == nullptr) return;
  if (!behind_) {
    md5_->Update(data, size);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The test comes before the new chunk is counted: with exactly 8 MiB pending, another 1 MiB
  // still goes in and the next call waits.
  changed_.wait(lock, [&] { return queuedBytes_ <= kMaxQueuedBytes; });
  std::vector<char> chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  queuedBytes_ += size;
  queue_.push_back(std::move(chunk));
  const bool wake = !working_;
  lock.unlock();
  // A busy thread looks at the queue again before it sleeps.
  if (wake) changed_.notify_all();
}

bool BackgroundDigest::Finish(FileDigest* digest) {
  if (md5_ == nullptr) return false;
  if (behind_) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitUntilIdle(lock);
  }
  const bool ok = md5_->Ok();
  if (ok) *digest = md5_->Final();
  md5_.reset();
  return ok;
}

void BackgroundDigest::DigestQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::vector<char> chunk = std::move(queue_.front());
    queue_.pop_front();
    working_ = true;
    lock.unlock();
    md5_->Update(chunk.data(), chunk.size());
    lock.lock();
    queuedBytes_ -= chunk.size();
    working_ = false;
    spare_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

}  // namespace qrv
