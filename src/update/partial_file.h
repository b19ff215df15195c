// A card file written under a temporary name and moved over its target only once every byte
// has reached the card, so an interrupted or failed write never leaves a half-written file under
// the real name. The temporary is one short name in the card root, not one beside the target:
// a target may be as long as the card allows, and a longer name beside it would not be.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/files.h"

namespace qrv {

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

  // The card root's temporary, the same for every target: one whole-file write at a time.
  static constexpr wchar_t kTemporaryName[] = L"~qrv-i.partial";
  // Removes what a run that was killed mid-write left behind.
  static void RemoveLeftover();

 private:
  void Discard();

  std::wstring target_;
  Durability durability_;
  fs::FilePtr file_;
  bool created_ = false;
};

// Writes `size` bytes as the whole new content of `target` through a PartialFile.
enum class WholeWrite { kOk, kCannotCreate, kFailed };
WholeWrite WriteWholeFile(const std::wstring& target, const void* data, size_t size,
                          PartialFile::Durability durability = PartialFile::Durability::kToMedium);

}  // namespace qrv
