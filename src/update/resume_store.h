// Downloads kept on the card between attempts and between runs, so that a transfer cut off is
// resumed from what arrived instead of fetched again. Each partial lives in one of a few fixed
// slots in the card root (short names, however long the record's path), with a side file that
// names what it belongs to: the record's name, listed size and listed digest. A partial is
// resumed only for that same listed content; nothing in a slot is installed before its whole
// content has been checked.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "update/file_record.h"

namespace qrv {

// A partial of the record may be resumed only when its whole content can be checked afterwards:
// a record without a listed digest (all zero) is always fetched whole.
bool MayResume(const FileRecord& record);

class ResumeStore;

// One record's partial in its slot. Going out of scope closes it; the slot and what arrived stay
// for a later attempt or run until Install or Discard.
class PartialDownload {
 public:
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // Content bytes on the card: where the next request resumes.
  uint64_t size() const;
  // The content's file, for a writer of its own (a rebuild); closed and empty after Restart and Close.
  std::wstring contentName() const;
  // Empties the content and opens it for writing; false when it cannot be opened.
  bool Restart();
  // Opens the content for writing after what is there; false when it cannot be opened.
  bool Continue();
  // False on a short write, and from then on Install refuses.
  bool Write(const void* data, size_t size);
  // Closes the content, so that size() is what reached the card.
  void Close();
  // Hands the content on the card to `take`, in order; false on a read error.
  bool ReadBack(const std::function<void(const char*, size_t)>& take) const;
  // Moves the content over `target` and frees the slot; false, slot kept, when any step fails.
  bool Install(const std::wstring& target);
  // Removes the content and frees the slot.
  void Discard();

 private:
  friend class ResumeStore;
  PartialDownload(ResumeStore& store, size_t slot) : store_(store), slot_(slot) {}

  ResumeStore& store_;
  size_t slot_;
  fs::FilePtr file_;
  uint64_t onCard_ = 0;  // content bytes written or kept since the last Restart or Continue
  bool failed_ = false;
  bool freed_ = false;
};

class ResumeStore {
 public:
  // Partials that can exist at once, so at most this many downloads may be open together.
  static constexpr size_t kSlots = 8;

  // Reads what the card's slots belong to for the run of `list`: a slot without a readable side
  // file is emptied, and so is one whose record the list does not name with the same size and
  // digest, or that may not be resumed. A slot one of whose names the list names is the card's
  // file, not a slot: it is never read, emptied or used.
  explicit ResumeStore(const std::vector<FileRecord>& list = {});
  // Empties the slot of the record named `name`, if it has one (its file turned out current).
  void Drop(const std::string& name);
  // Empties every slot not open.
  void RemoveAll();
  // The record's partial: what an earlier attempt or run left for the same listed content, or an
  // empty one. Null when every slot is open.
  std::unique_ptr<PartialDownload> Open(const FileRecord& record);

  // "~qrv-i.N.part" holds slot N's content, "~qrv-i.N.own" what it belongs to.
  static std::wstring ContentName(size_t slot);
  static std::wstring OwnerName(size_t slot);

  // The side file is written once the content holds this much: a smaller partial left by a
  // killed run is fetched again whole, which spares every small file a side file's write and
  // removal (on a card of small files they cost more than the transfers).
  static constexpr uint64_t kOwnerAfterBytes = 32 * 1024;

 private:
  friend class PartialDownload;
  struct Slot {
    std::string owner;    // empty: free
    bool listed = false;  // a listed file bears one of its names: not ours to touch
    bool open = false;
    bool ownerOnCard = false;   // the side file is written
    bool contentOnCard = true;  // the content file may exist (not known at the start)
    bool ownerTried = false;    // a side file that could not be written is not tried again
  };
  void Free(size_t slot);
  void Claim(size_t slot, const std::string& owner);
  void KeepOwner(size_t slot);

  std::array<Slot, kSlots> slots_;
};

}  // namespace qrv
