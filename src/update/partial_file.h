// A card file written under a temporary name beside its target and moved over the target only
// once every byte has reached the card, so an interrupted or failed write never leaves a
// half-written file under the real name.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

class PartialFile {
 public:
  // kToMedium waits until the bytes are on the card before the move (the manifest, a new copy of
  // the utility); kToSystem only hands them to the system, for files whose digest the next run
  // checks anyway, so a power loss costs a fetch and nothing else.
  enum class Durability { kToMedium, kToSystem };
  explicit PartialFile(std::wstring target, Durability durability = Durability::kToMedium);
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
  Durability durability_;
  FILE* file_ = nullptr;
  bool created_ = false;
};

// Writes `size` bytes as the whole new content of `target` through a PartialFile.
enum class WholeWrite { kOk, kCannotCreate, kFailed };
WholeWrite WriteWholeFile(const std::wstring& target, const void* data, size_t size,
                          PartialFile::Durability durability = PartialFile::Durability::kToMedium);
