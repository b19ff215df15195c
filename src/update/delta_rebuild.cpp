#include "update/delta_rebuild.h"

// The frame header is judged before any byte is decoded; its reader is in zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "update/delta_format.h"

namespace qrv {

static_assert(ZSTD_FRAMEHEADERSIZE_MAX == 18, "DeltaRebuild::header_ holds the largest frame header");

namespace {

// What one decoding step may hand to the file at once.
constexpr size_t kOutBytes = 256 * 1024;

}  // namespace

DeltaRebuild::DeltaRebuild() = default;

DeltaRebuild::~DeltaRebuild() {
  if (context_ != nullptr) ZSTD_freeDCtx(context_);
  DropTarget();
}

void DeltaRebuild::DropTarget() {
  if (out_ == nullptr) return;
  out_.reset();
  fs::DeleteFileAt(target_);
}

DeltaRebuild::Result DeltaRebuild::Fail(Result result) {
  if (result_ == Result::kRebuilt) result_ = result;
  DropTarget();
  return result_;
}

DeltaRebuild::Result DeltaRebuild::Begin(const std::wstring& oldCopy, const std::wstring& target, uint64_t newSize) {
  started_ = true;
  target_ = target;
  newSize_ = newSize;
  if (!old_.Open(oldCopy)) return Fail(Result::kOldCopyUnreadable);
  if (newSize > kDeltaFileBytesMax) return Fail(Result::kTooLarge);
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr) return Fail(Result::kTooLarge);
  ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kDeltaWindowLogMax);
  // zstd keeps only the pointer: the mapping stays open until the frame is done.
  if (ZSTD_isError(ZSTD_DCtx_refPrefix(context_, old_.data(), old_.size()))) return Fail(Result::kOldCopyUnreadable);
  out_ = fs::OpenFile(target, "wb");
  if (out_ == nullptr) return Fail(Result::kTargetUnwritable);
  decoded_.resize(kOutBytes);
  return result_;
}

// A frame of another size, without a checksum or with a window past the limit is refused whole,
// before zstd sets aside its window's memory.
DeltaRebuild::Result DeltaRebuild::CheckHeader() {
  ZSTD_frameHeader header = {};
  const size_t rc = ZSTD_getFrameHeader(&header, header_, headerBytes_);
  if (ZSTD_isError(rc)) {
    const bool tooLarge = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge;
    return Fail(tooLarge ? Result::kTooLarge : Result::kNotADelta);
  }
  if (rc > 0) return result_;  // more bytes needed
  headerChecked_ = true;
  if (header.frameType != ZSTD_frame || header.frameContentSize != newSize_ || !header.checksumFlag) {
    return Fail(Result::kNotADelta);
  }
  if (header.windowSize > (uint64_t{1} << kDeltaWindowLogMax)) return Fail(Result::kTooLarge);
  return result_;
}

DeltaRebuild::Result DeltaRebuild::Decode(const unsigned char* data, size_t size) {
  ZSTD_inBuffer in = {data, size, 0};
  for (;;) {
    if (frameDone_) return in.pos < in.size ? Fail(Result::kNotADelta) : result_;
    ZSTD_outBuffer chunk = {decoded_.data(), decoded_.size(), 0};
    const size_t rc = ZSTD_decompressStream(context_, &chunk, &in);
    if (ZSTD_isError(rc)) {
      const ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
      // A window this PC cannot set aside memory for is as much too large as one past the limit.
      if (code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation) {
        return Fail(Result::kTooLarge);
      }
      return Fail(Result::kDoesNotRebuild);
    }
    if (chunk.pos > newSize_ - written_) return Fail(Result::kDoesNotRebuild);
    if (chunk.pos > 0 && std::fwrite(decoded_.data(), 1, chunk.pos, out_.get()) != chunk.pos) {
      return Fail(Result::kTargetUnwritable);
    }
    written_ += chunk.pos;
    if (rc == 0) {
      frameDone_ = true;
      continue;
    }
    // An output not filled means zstd holds nothing back until more input comes.
    if (in.pos == in.size && chunk.pos < chunk.size) return result_;
  }
}

bool DeltaRebuild::Take(const char* data, size_t size) {
  if (!started_ || result_ != Result::kRebuilt) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (!headerChecked_) {
    const size_t copy = std::min(size, sizeof(header_) - headerBytes_);
    std::memcpy(header_ + headerBytes_, bytes, copy);
    headerBytes_ += copy;
    if (CheckHeader() != Result::kRebuilt) return false;
    if (!headerChecked_) return true;
    // The header's bytes go to zstd too: it reads the frame from its first byte.
    const size_t held = headerBytes_ - copy;
    if (held > 0 && Decode(header_, held) != Result::kRebuilt) return false;
  }
  return Decode(bytes, size) == Result::kRebuilt;
}

DeltaRebuild::Result DeltaRebuild::Finish() {
  if (!started_ || result_ != Result::kRebuilt) return result_;
  if (!headerChecked_) return Fail(headerBytes_ == 0 ? Result::kIncomplete : Result::kNotADelta);
  if (!frameDone_) return Fail(Result::kIncomplete);
  if (written_ != newSize_) return Fail(Result::kDoesNotRebuild);
  if (!fs::CommitAndClose(std::move(out_))) {
    fs::DeleteFileAt(target_);
    return Fail(Result::kTargetUnwritable);
  }
  old_.Close();
  return result_;
}

}  // namespace qrv
