#include "update/resume_store.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "update/protocol.h"

namespace qrv {

namespace {

constexpr char kOwnerMagic[] = "qrv-i partial 1\n";
constexpr size_t kOwnerMagicBytes = sizeof(kOwnerMagic) - 1;
// The longest side file: the magic, a name of 248 bytes, its NUL, the size and the digest.
constexpr size_t kMaxOwnerBytes = kOwnerMagicBytes + kRecordNameBytes + 1 + 4 + kDigestBytes;

// What a partial belongs to, as its side file holds it.
std::string OwnerOf(const FileRecord& record) {
  std::string owner(kOwnerMagic, kOwnerMagicBytes);
  owner += RecordName(record);
  owner += '\0';
  // Low byte first, whatever the machine's own order: a size of 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) {
    owner += static_cast<char>(record.size >> (8 * i));
  }
  owner.append(reinterpret_cast<const char*>(record.digest), kDigestBytes);
  return owner;
}

// Needs a string OwnerOf built or ReadOwner accepted, since both have a NUL after the magic. The
// first one ends the name; size and digest may hold further zero bytes.
std::string NameInOwner(const std::string& owner) {
  const size_t end = owner.find('\0', kOwnerMagicBytes);
  return owner.substr(kOwnerMagicBytes, end - kOwnerMagicBytes);
}

// The side file's content, or empty when it is missing or not one of ours.
std::string ReadOwner(const std::wstring& path) {
  fs::FilePtr file = fs::OpenFile(path, "rb");
  if (file == nullptr) {
    return {};
  }
  // One byte larger than the longest side file, so an overlong file is noticed instead of being
  // accepted cut.
  char bytes[kMaxOwnerBytes + 1];
  const size_t got = std::fread(bytes, 1, sizeof bytes, file.get());
  const std::string owner(bytes, got);
  if (got > kMaxOwnerBytes || owner.compare(0, kOwnerMagicBytes, kOwnerMagic) != 0) {
    return {};
  }
  const size_t end = owner.find('\0', kOwnerMagicBytes);
  // Exactly the size and digest must follow the NUL, so a side file cut off while being written is
  // refused.
  if (end == std::string::npos || owner.size() != end + 1 + 4 + kDigestBytes) {
    return {};
  }
  return owner;
}

bool WriteOwner(const std::wstring& path, const std::string& owner) {
  fs::FilePtr file = fs::OpenFile(path, "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(owner.data(), 1, owner.size(), file.get()) == owner.size();
  FILE* stream = file.release();
  return std::fclose(stream) == 0 && written;
}

}  // namespace

bool MayResume(const FileRecord& record) {
  return std::any_of(std::begin(record.digest), std::end(record.digest), [](uint8_t b) { return b != 0; });
}

std::wstring ResumeStore::ContentName(size_t slot) { return L"~qrv-i." + std::to_wstring(slot) + L".part"; }

std::wstring ResumeStore::OwnerName(size_t slot) { return L"~qrv-i." + std::to_wstring(slot) + L".own"; }

namespace {

// True when the record names `name` in the card root, in any spelling that file system takes
// for it: a letter's case, a leading ".\" or "./".
bool NamesFile(const FileRecord& record, const std::wstring& name) {
  std::string listed = RecordName(record);
  while (listed.size() >= 2 && listed[0] == '.' && (listed[1] == '\\' || listed[1] == '/')) {
    listed.erase(0, 2);
  }
  if (listed.size() != name.size()) {
    return false;
  }
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto fold = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (fold(static_cast<unsigned char>(listed[i])) != fold(static_cast<unsigned>(name[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ResumeStore::ResumeStore(const std::vector<FileRecord>& list) {
  std::vector<std::string> wanted;
  for (const FileRecord& record : list) {
    if (MayResume(record)) {
      wanted.push_back(OwnerOf(record));
    }
  }
  for (size_t i = 0; i < kSlots; ++i) {
    slots_[i].listed = std::any_of(list.begin(), list.end(), [i](const FileRecord& record) {
      return NamesFile(record, ContentName(i)) || NamesFile(record, OwnerName(i));
    });
    if (slots_[i].listed) {
      slots_[i].contentOnCard = false;
      continue;
    }
    slots_[i].owner = ReadOwner(OwnerName(i));
    slots_[i].ownerOnCard = !slots_[i].owner.empty();
    if (slots_[i].owner.empty() || std::find(wanted.begin(), wanted.end(), slots_[i].owner) == wanted.end()) {
      slots_[i].ownerOnCard = true;  // whatever is there goes
      Free(i);
    }
  }
}

// Leaves `open` alone: the sweeping methods skip open slots, and PartialDownload::Discard clears
// the flag itself.
void ResumeStore::Free(size_t slot) {
  Slot& s = slots_[slot];
  // The content goes first: content without a side file is never taken for anything.
  if (s.contentOnCard) {
    fs::DeleteFileAt(ContentName(slot));
  }
  if (s.ownerOnCard) {
    fs::DeleteFileAt(OwnerName(slot));
  }
  s.owner.clear();
  s.contentOnCard = false;
  s.ownerOnCard = false;
  s.ownerTried = false;
}

void ResumeStore::Claim(size_t slot, const std::string& owner) {
  // Freeing first deletes the evicted record's files before the slot takes its new owner, and
  // clears ownerTried so the new side file gets its own attempt.
  Free(slot);
  slots_[slot].owner = owner;
}

void ResumeStore::KeepOwner(size_t slot) {
  Slot& s = slots_[slot];
  // PartialDownload::Write calls this for each chunk once the threshold is reached, so later calls
  // must return at once.
  if (s.ownerOnCard || s.ownerTried) {
    return;
  }
  s.ownerTried = true;
  // Without its side file the partial still serves this run; the next run removes it. A card
  // that refuses files is then reported as such when the content cannot be written either.
  if (WriteOwner(OwnerName(slot), s.owner)) {
    s.ownerOnCard = true;
  } else {
    fs::DeleteFileAt(OwnerName(slot));
  }
}

void ResumeStore::Drop(const std::string& name) {
  for (size_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].listed && !slots_[i].open && !slots_[i].owner.empty() && NameInOwner(slots_[i].owner) == name) {
      Free(i);
    }
  }
}

void ResumeStore::RemoveAll() {
  for (size_t i = 0; i < kSlots; ++i) {
    if (!slots_[i].listed && !slots_[i].open) {
      Free(i);
    }
  }
}

std::unique_ptr<PartialDownload> ResumeStore::Open(const FileRecord& record) {
  const std::string owner = OwnerOf(record);
  size_t chosen = kSlots;
  for (size_t i = 0; i < kSlots && chosen == kSlots; ++i) {
    if (!slots_[i].listed && !slots_[i].open && slots_[i].owner == owner) {
      chosen = i;
    }
  }
  // A free slot, or else one that holds another record's partial: that one is fetched whole.
  for (const bool evict : {false, true}) {
    for (size_t i = 0; i < kSlots && chosen == kSlots; ++i) {
      if (!slots_[i].listed && !slots_[i].open && (evict || slots_[i].owner.empty())) {
        Claim(i, owner);
        chosen = i;
      }
    }
  }
  if (chosen == kSlots) {
    return nullptr;
  }
  slots_[chosen].open = true;
  std::unique_ptr<PartialDownload> partial(new PartialDownload(*this, chosen));
  // Only a record whose whole content can be checked keeps what an earlier run left.
  if (!MayResume(record) && partial->size() != 0) {
    fs::DeleteFileAt(ContentName(chosen));
  }
  return partial;
}

PartialDownload::~PartialDownload() {
  Close();
  // After Install or Discard the slot may already serve another download, whose open flag must not
  // be cleared.
  if (!freed_) {
    store_.slots_[slot_].open = false;
  }
}

// Asks the card, not onCard_, so bytes still in the stream's buffer may be missing until Close.
uint64_t PartialDownload::size() const {
  const int64_t size = fs::FileSize(ResumeStore::ContentName(slot_));
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

std::wstring PartialDownload::contentName() const { return ResumeStore::ContentName(slot_); }

bool PartialDownload::Restart() {
  Close();
  // Claiming a slot clears this flag, so it is set again before the open; otherwise Free would
  // leave the content file behind.
  store_.slots_[slot_].contentOnCard = true;
  onCard_ = 0;
  file_ = fs::OpenFile(ResumeStore::ContentName(slot_), "wb");
  failed_ = file_ == nullptr;
  return !failed_;
}

bool PartialDownload::Continue() {
  Close();
  store_.slots_[slot_].contentOnCard = true;
  // Kept bytes count towards the side file's threshold: 30 KB kept and 4 KB written pass 32 KB.
  onCard_ = size();
  file_ = fs::OpenFile(ResumeStore::ContentName(slot_), "ab");
  failed_ = file_ == nullptr;
  return !failed_;
}

bool PartialDownload::Write(const void* data, size_t size) {
  if (file_ == nullptr || failed_) {
    return false;
  }
  if (std::fwrite(data, 1, size, file_.get()) != size) {
    // How much of the chunk arrived is unknown, so further writes are refused until Restart or
    // Continue reopens the content.
    failed_ = true;
    return false;
  }
  onCard_ += size;
  if (onCard_ >= ResumeStore::kOwnerAfterBytes) {
    store_.KeepOwner(slot_);
  }
  return true;
}

void PartialDownload::Close() {
  if (file_ == nullptr) {
    return;
  }
  FILE* stream = file_.release();
  const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  // The stream is closed even when the flush failed. Install calls Close before it tests failed_,
  // so an error that shows only here still stops the move.
  if (std::fclose(stream) != 0 || !flushed) {
    failed_ = true;
  }
}

// Opens the file by name on a second handle, so call Close first or buffered bytes may be missed.
bool PartialDownload::ReadBack(const std::function<void(const char*, size_t)>& take) const {
  fs::FilePtr file = fs::OpenFile(ResumeStore::ContentName(slot_), "rb");
  if (file == nullptr) {
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got != 0) {
      take(buffer.data(), got);
    }
    // A short read means the end or an error, and ferror tells which. Content of exactly 64 KB
    // takes a second read that returns 0.
    if (got < buffer.size()) {
      return std::ferror(file.get()) == 0;
    }
  }
}

bool PartialDownload::Install(const std::wstring& target) {
  Close();
  if (failed_ || freed_ || !fs::ReplaceFile(ResumeStore::ContentName(slot_), target)) {
    return false;
  }
  // The move took the content file away, so Discard has only the side file left to remove.
  store_.slots_[slot_].contentOnCard = false;
  Discard();
  return true;
}

void PartialDownload::Discard() {
  Close();
  if (freed_) {
    return;
  }
  store_.slots_[slot_].open = false;
  store_.Free(slot_);
  // Makes a repeated Discard harmless and keeps Install from running on a slot that was given up.
  freed_ = true;
}

}  // namespace qrv
