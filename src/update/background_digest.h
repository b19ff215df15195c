// The digest of a stream of bytes, taken on a second thread while the caller goes on receiving
// and writing, so a large download costs about the longer of the two instead of their sum.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/digest.h"
#include "update/digest.h"

namespace qrv {

class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Begins a new stream; whatever an unfinished one left queued is dropped. With `behind`
  // false the bytes are digested at once on the caller's thread: a hand-over costs more than
  // digesting a small file.
  void Start(bool behind);
  // Copies the bytes; waits only while more than kMaxQueuedBytes are still to be digested.
  void Add(const void* data, size_t size);
  // The digest of every byte added since Start, in order; false when none could be taken.
  bool Finish(FileDigest* digest);

  static constexpr size_t kMaxQueuedBytes = 8u << 20;

 private:
  void DigestQueued();
  void WaitUntilIdle(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Md5> md5_;
  bool behind_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;  // emptied buffers, kept for the next chunks
  size_t queuedBytes_ = 0;
  bool working_ = false;  // the thread holds a chunk outside the lock
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qrv
