#include "update/digests_ahead.h"

#include <cwctype>
#include <utility>

#include "platform/files.h"

namespace qrv {

namespace {

std::wstring Folded(const std::wstring& path) {
  std::wstring folded = path;
  for (wchar_t& ch : folded) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
  return folded;
}

}  // namespace

DigestsAhead::DigestsAhead(std::vector<std::wstring> paths, std::vector<uint64_t> sizes)
    : paths_(std::move(paths)), sizes_(std::move(sizes)), states_(paths_.size(), State::kPending),
      digests_(paths_.size()) {
  folded_.reserve(paths_.size());
  for (const std::wstring& path : paths_) folded_.push_back(Folded(path));
  reader_ = std::thread([this] { ReadAll(); });
}

DigestsAhead::~DigestsAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  reader_.join();
}

void DigestsAhead::ReadAll() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      if (states_[i] != State::kPending) continue;
      states_[i] = State::kReading;
    }
    FileDigest digest{};
    const int64_t size = paths_[i].empty() ? -1 : fs::FileSize(paths_[i]);
    const bool read = size >= 0 && static_cast<uint64_t>(size) == sizes_[i] && ComputeFileDigest(paths_[i], &digest);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_[i] = read ? State::kDone : State::kNone;
      digests_[i] = digest;
    }
    changed_.notify_all();
  }
}

bool DigestsAhead::SamePath(size_t index, const std::wstring& folded) const { return folded_[index] == folded; }

bool DigestsAhead::Take(size_t index, FileDigest* digest) {
  if (index >= states_.size()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return states_[index] != State::kReading; });
  // Not reached yet: the caller reads it now, so the reader leaves it.
  if (states_[index] == State::kPending) {
    states_[index] = State::kNone;
    return false;
  }
  if (states_[index] != State::kDone) return false;
  *digest = digests_[index];
  return true;
}

void DigestsAhead::Forget(const std::wstring& path) {
  const std::wstring folded = Folded(path);
  std::unique_lock<std::mutex> lock(mutex_);
  // A read of that file still open would keep it from being replaced.
  changed_.wait(lock, [&] {
    for (size_t i = 0; i < states_.size(); ++i) {
      if (states_[i] == State::kReading && SamePath(i, folded)) return false;
    }
    return true;
  });
  for (size_t i = 0; i < states_.size(); ++i) {
    if (SamePath(i, folded)) states_[i] = State::kNone;
  }
}

}  // namespace qrv
