// A card file written under a temporary name beside its target and moved over the target only
// once every byte has reached the card, so an interrupted or failed write never leaves a
// half-written file under the real name.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

class PartialFile {
 public:
  explicit PartialFile(std::wstring target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Creates (truncates) the temporary file; false when it cannot be created.
  bool Create();
  // False on a short write.
  bool Write(const void* data, size_t size);
  // Flushes, closes and moves the temporary file over the target; false when any step fails,
  // and then the target is left as it was.
  bool Commit();

  const std::wstring& TemporaryPath() const { return temporary_; }
  static std::wstring TemporaryPathFor(const std::wstring& target);

 private:
  void Discard();

  std::wstring target_;
  std::wstring temporary_;
  FILE* file_ = nullptr;
  bool created_ = false;
};

// Writes `size` bytes as the whole new content of `target` through a PartialFile.
enum class WholeWrite { kOk, kCannotCreate, kFailed };
WholeWrite WriteWholeFile(const std::wstring& target, const void* data, size_t size);
