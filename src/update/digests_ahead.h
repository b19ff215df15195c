// Reads the card's copies of a list's files ahead of the run on a thread of its own, so that
// checking a card that is already current keeps two cores busy instead of one.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  [[nodiscard]] bool Take(size_t index, FileDigest* digest);

  // Held while the run replaces a card file. One file has many spellings (separators, "."
  // parts, case and trailing dots on Windows, short names), so no spelling is trusted: no read
  // is open while the pause lives, none starts, and every digest read before it is read again
  // after it.
  class WritePause {
   public:
    explicit WritePause(DigestsAhead* ahead);  // null: no read-ahead to pause
    ~WritePause();
    WritePause(const WritePause&) = delete;
    WritePause& operator=(const WritePause&) = delete;

   private:
    DigestsAhead* ahead_;
  };

 private:
  enum class State { kPending, kReading, kDone, kNone };
  void ReadAll();
  // The first pending record from next_ on, or the list's size.
  size_t NextPending();
  void BeginWrite();
  void EndWrite();

  const std::vector<std::wstring> paths_;
  const std::vector<uint64_t> sizes_;
  std::vector<State> states_;
  std::vector<FileDigest> digests_;
  size_t next_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

}  // namespace qrv
