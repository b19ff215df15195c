// Rebuilds a file from the card's older copy and a delta as its bytes arrive (delta_format.h):
// the old copy is mapped, not read into memory, and the new bytes go to the target file as they
// are decoded; zstd's window, up to the new file's size, is the memory it takes.
//
//   DeltaRebuild rebuild;
//   if (rebuild.Begin(L"db\\parts.db", L"db\\parts.db.new", listedSize) != DeltaRebuild::Result::kRebuilt) ...
//   for each piece of the answer: if (!rebuild.Take(data, size)) break;
//   DeltaRebuild::Result result = rebuild.Finish();  // kRebuilt: target holds listedSize bytes
//
// The old copy is only read. Any failure removes the target; the caller still checks the MD5.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/mapped_file.h"

struct ZSTD_DCtx_s;

namespace qrv {

class DeltaRebuild {
 public:
  enum class Result {
    kRebuilt,  // (Begin and Take: no failure so far)
    kOldCopyUnreadable,
    kTargetUnwritable,  // the target could not be made, written or flushed
    kNotADelta,         // not one patch frame of the listed size with a checksum
    kTooLarge,          // its window exceeds kDeltaWindowLogMax
    kDoesNotRebuild,    // the bytes do not decode against this old copy, or their checksum is wrong
    kIncomplete,        // the delta ended before its frame did
  };

  DeltaRebuild();
  ~DeltaRebuild();
  DeltaRebuild(const DeltaRebuild&) = delete;
  DeltaRebuild& operator=(const DeltaRebuild&) = delete;

  // Maps `oldCopy` and creates (replaces) `target` for a new file of `newSize` bytes.
  Result Begin(const std::wstring& oldCopy, const std::wstring& target, uint64_t newSize);
  // False once anything failed; Finish says what.
  bool Take(const char* data, size_t size);
  // The outcome, the target committed to the medium when kRebuilt.
  Result Finish();

 private:
  Result Fail(Result result);
  // Closes and removes a target this rebuild made and did not finish.
  void DropTarget();
  Result Decode(const unsigned char* data, size_t size);
  Result CheckHeader();

  ZSTD_DCtx_s* context_ = nullptr;
  fs::MappedFile old_;
  fs::FilePtr out_;
  std::vector<unsigned char> decoded_;  // one decoding step's output on its way to the file
  std::wstring target_;
  uint64_t newSize_ = 0;
  uint64_t written_ = 0;
  Result result_ = Result::kRebuilt;
  bool started_ = false;
  bool frameDone_ = false;
  // The frame header gathered until it can be judged, before any byte is decoded.
  unsigned char header_[18] = {};
  size_t headerBytes_ = 0;
  bool headerChecked_ = false;
};

}  // namespace qrv
