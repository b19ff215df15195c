// Reads the card's copies of a list's files ahead of the run on a thread of its own, so that
// checking a card that is already current keeps two cores busy instead of one.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/digest.h"

namespace qrv {

class DigestsAhead {
 public:
  // `paths[i]` is where record i lives on the card; an empty path is never read. Files are read
  // in list order, each only when its size is `sizes[i]`.
  DigestsAhead(std::vector<std::wstring> paths, std::vector<uint64_t> sizes);
  ~DigestsAhead();
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;

  // The digest of record `index`'s file as read ahead; false when none was had (the caller
  // reads the file itself). Waits while that very file is being read.
  bool Take(size_t index, FileDigest* digest);
  // The run is about to change `path`: no digest read ahead of it is used from now on, and no
  // read of it is left open.
  void Forget(const std::wstring& path);

 private:
  enum class State { kPending, kReading, kDone, kNone };
  void ReadAll();
  bool SamePath(size_t index, const std::wstring& folded) const;

  const std::vector<std::wstring> paths_;
  const std::vector<uint64_t> sizes_;
  std::vector<std::wstring> folded_;  // the paths in lower case: the card's names ignore case
  std::vector<State> states_;
  std::vector<FileDigest> digests_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

}  // namespace qrv
