/*
 * Content goes into one shared temporary file, and a final rename puts it over the target. The
 * calls run Create, any number of Write, then Commit; WriteWholeFile does all three for a buffer
 * already in memory. The destructor discards whatever was not committed, so early returns need no
 * cleanup.
 */
#include "update/partial_file.h"

#include <utility>

#include "platform/files.h"

namespace qrv {

PartialFile::PartialFile(std::wstring target, Durability durability)
    : target_(std::move(target)), durability_(durability) {}

namespace {
// Buffered bytes may fail to reach the system only at the flush or the close, so both results
// count. fclose runs even after a failed flush, which releases the handle.
bool FlushAndClose(fs::FilePtr owned) {
  FILE* file = owned.release();
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  return std::fclose(file) == 0 && flushed;
}
}  // namespace

PartialFile::~PartialFile() { Discard(); }

void PartialFile::RemoveLeftover() { fs::DeleteFileAt(kTemporaryName); }

bool PartialFile::Create() {
  Discard();
  file_ = fs::OpenFile(kTemporaryName, "wb");
  created_ = file_ != nullptr;
  return created_;
}

bool PartialFile::Write(const void* data, size_t size) {
  if (file_ == nullptr) {
    return false;
  }
  if (size == 0) {
    return true;
  }
  return std::fwrite(data, 1, size, file_.get()) == size;
}

bool PartialFile::Commit() {
  if (file_ == nullptr) {
    return false;
  }
  fs::FilePtr file = std::move(file_);
  const bool closed =
      durability_ == Durability::kToMedium ? fs::CommitAndClose(std::move(file)) : FlushAndClose(std::move(file));
  if (!closed) {
    return false;
  }
  if (!fs::ReplaceFile(kTemporaryName, target_)) {
    return false;
  }
  // The temporary name is gone after the move, so Discard must find nothing left to delete.
  created_ = false;
  return true;
}

void PartialFile::Discard() {
  file_.reset();
  if (created_) {
    fs::DeleteFileAt(kTemporaryName);
    created_ = false;
  }
}

WholeWrite WriteWholeFile(const std::wstring& target, const void* data, size_t size,
                          PartialFile::Durability durability) {
  PartialFile file(target, durability);
  if (!file.Create()) {
    return WholeWrite::kCannotCreate;
  }
  if (!file.Write(data, size)) {
    return WholeWrite::kFailed;
  }
  if (!file.Commit()) {
    return WholeWrite::kFailed;
  }
  return WholeWrite::kOk;
}

}  // namespace qrv
