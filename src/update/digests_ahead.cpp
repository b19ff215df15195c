/*
 * One background thread digests the listed files in order while the run collects the results by
 * index. A record goes from kPending through kReading to kDone or kNone under mutex_, which the
 * reader releases while it touches the disk. Take uses a result up, and BeginWrite sends finished
 * digests that were not taken back to kPending, to be read again after EndWrite.
 */
#include "update/digests_ahead.h"

#include <algorithm>
#include <utility>

#include "platform/files.h"

namespace qrv {

DigestsAhead::DigestsAhead(std::vector<std::wstring> paths, std::vector<uint64_t> sizes)
    : paths_(std::move(paths)),
      sizes_(std::move(sizes)),
      states_(paths_.size(), State::kPending),
      digests_(paths_.size()) {
  reader_ = std::thread([this] { ReadAll(); });
}

DigestsAhead::~DigestsAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // stop_ is looked at between files, so this waits for a file already being read to finish.
  reader_.join();
}

size_t DigestsAhead::NextPending() {
  while (next_ < states_.size() && states_[next_] != State::kPending) ++next_;
  return next_;
}

// Runs until the list is dropped: a write may hand back digests to be read again.
void DigestsAhead::ReadAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // NextPending moves next_ as it tests, so next_ is the record to read once the wait ends.
    changed_.wait(lock, [&] { return stop_ || (!writing_ && NextPending() < states_.size()); });
    if (stop_) return;
    const size_t i = next_;
    states_[i] = State::kReading;
    reading_ = true;
    lock.unlock();
    FileDigest digest{};
    const int64_t size = paths_[i].empty() ? -1 : fs::FileSize(paths_[i]);
    const bool read = size >= 0 && static_cast<uint64_t>(size) == sizes_[i] && ComputeFileDigest(paths_[i], &digest);
    lock.lock();
    reading_ = false;
    states_[i] = read ? State::kDone : State::kNone;
    digests_[i] = digest;
    changed_.notify_all();
  }
}

bool DigestsAhead::Take(size_t index, FileDigest* digest) {
  if (index >= states_.size()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // A record still pending is not waited for: Take returns false at once and marks it kNone, so
  // the reader skips it.
  changed_.wait(lock, [&] { return states_[index] != State::kReading; });
  const State state = states_[index];
  // Judged now: the reader leaves it, and a later write does not bring it back.
  states_[index] = State::kNone;
  if (state != State::kDone) return false;
  *digest = digests_[index];
  return true;
}

void DigestsAhead::BeginWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set before the wait, which releases the mutex: otherwise the reader could start another file
  // meanwhile.
  writing_ = true;
  // A read still open would keep the file from being replaced on Windows.
  changed_.wait(lock, [&] { return !reading_; });
  for (size_t i = 0; i < states_.size(); ++i) {
    if (states_[i] != State::kDone) continue;
    states_[i] = State::kPending;
    // NextPending only moves forward, so next_ is pulled back: with next_ at 5 and record 2 done,
    // it becomes 2.
    next_ = std::min(next_, i);
  }
}

void DigestsAhead::EndWrite() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
  }
  changed_.notify_all();
}

DigestsAhead::WritePause::WritePause(DigestsAhead* ahead) : ahead_(ahead) {
  if (ahead_ != nullptr) ahead_->BeginWrite();
}

DigestsAhead::WritePause::~WritePause() {
  if (ahead_ != nullptr) ahead_->EndWrite();
}

}  // namespace qrv
