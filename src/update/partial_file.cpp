#include "update/partial_file.h"

#include <utility>

#include "platform/files.h"

PartialFile::PartialFile(std::wstring target, Durability durability)
    : target_(std::move(target)), durability_(durability) {}

namespace {
bool FlushAndClose(FILE* file) {
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  return std::fclose(file) == 0 && flushed;
}
}  // namespace

PartialFile::~PartialFile() { Discard(); }

void PartialFile::RemoveLeftover() { qrv::fs::DeleteFileAt(kTemporaryName); }

bool PartialFile::Create() {
  Discard();
  file_ = qrv::fs::OpenFile(kTemporaryName, "wb");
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
  return std::fwrite(data, 1, size, file_) == size;
}

bool PartialFile::Commit() {
  if (file_ == nullptr) {
    return false;
  }
  FILE* file = file_;
  file_ = nullptr;
  const bool closed = durability_ == Durability::kToMedium ? qrv::fs::CommitAndClose(file) : FlushAndClose(file);
  if (!closed) {
    return false;
  }
  if (!qrv::fs::ReplaceFile(kTemporaryName, target_)) {
    return false;
  }
  created_ = false;
  return true;
}

void PartialFile::Discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (created_) {
    qrv::fs::DeleteFileAt(kTemporaryName);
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
