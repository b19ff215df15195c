#include "update/file_download.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transport/server.h"

namespace qrv {

namespace {

bool SameDigest(const FileDigest& digest, const uint8_t* expected) {
  return std::memcmp(digest.data(), expected, kDigestBytes) == 0;
}

// Takes a file answer into the record's partial and digests the whole content on the way, so the
// digest is that of the bytes on the card. The first byte tells a resumed answer (206: the rest
// after what the card holds) from a whole one (a server that ignored the range, or no range
// asked for): only then is the partial continued or started over, so an attempt that brings
// nothing loses nothing. A refused write is remembered; the answer is still read whole, so that
// what is wrong with the answer itself is reported first.
class FileContentSink : public ResponseSink {
 public:
  FileContentSink(PartialDownload& partial, BackgroundDigest& digest, HttpClient& client, uint32_t listedSize,
                  uint64_t offset)
      : partial_(partial), digest_(digest), client_(client), listedSize_(listedSize), offset_(offset) {}

  void Take(const char* data, size_t size) override {
    if (!decided_) {
      Decide(offset_ != 0 && client_.responseStatus() == kPartialContent);
    }
    if (!resumed_) {
      const size_t frame = std::min<size_t>(size, kFrameBytes - std::min<uint64_t>(seen_, kFrameBytes));
      seen_ += size;
      data += frame;
      size -= frame;
    }
    if (size == 0) return;
    moved_ = true;
    digest_.Add(data, size);
    writable_ = writable_ && partial_.Write(data, size);
  }
  // The card already holds as much as the listed size: nothing is asked for.
  void TakeStored() { Decide(true); }

  [[nodiscard]] bool Finish(FileDigest* digest) { return decided_ && digest_.Finish(digest); }
  bool Resumed() const { return resumed_; }
  bool Moved() const { return moved_; }
  bool Written() const { return writable_; }

 private:
  static constexpr long kPartialContent = 206;

  void Decide(bool resumed) {
    decided_ = true;
    resumed_ = resumed;
    digest_.Start(listedSize_ >= FileDownload::kDigestBehindBytes);
    if (!resumed_) {
      writable_ = partial_.Restart();
      return;
    }
    writable_ = partial_.ReadBack([this](const char* data, size_t size) { digest_.Add(data, size); }) &&
                (offset_ == listedSize_ || partial_.Continue());
  }

  PartialDownload& partial_;
  BackgroundDigest& digest_;
  HttpClient& client_;
  const uint32_t listedSize_;
  const uint64_t offset_;
  bool decided_ = false;
  bool resumed_ = false;
  bool moved_ = false;
  bool writable_ = false;
  uint64_t seen_ = 0;
};

}  // namespace

void SetUpFileRequest(HttpClient& client, int index) {
  client.ClearResponse();
  client.ClearParams();
  client.SetUrl(ServerUrl(L"/script/get.php"));
  client.AddParam(FormatText(L"f=%d", index));
}

CURLcode PostFileRequest(HttpClient& client, int index) {
  SetUpFileRequest(client, index);
  return client.Perform();
}

bool CreateParentDirectories(const std::wstring& path) {
  const size_t walk = std::min<size_t>(path.size(), 248);
  for (size_t i = 0; i < walk; ++i) {
    if (path[i] == L'\0') {
      break;
    }
    if (path[i] != L'\\') {
      continue;
    }
    const int result = fs::CreateDir(path.substr(0, i));
    if (result != 0 && result != fs::kErrorAlreadyExists) {
      return false;
    }
  }
  return true;
}

struct FileDownload::Slot {
  static constexpr size_t kNoRecord = SIZE_MAX;
  size_t index = kNoRecord;
  FileRecord record{};
  std::unique_ptr<PartialDownload> partial;
  std::unique_ptr<FileContentSink> sink;
  BackgroundDigest digest;
  bool mayResume = false;
  uint64_t offset = 0;  // content bytes the card held when the request went out
  bool stored = false;  // the card held all of it: nothing was asked for
};

FileDownload::FileDownload(WorkerJob& job, HttpClient& session, uint32_t answerLimit, DigestsAhead* ahead,
                           ResumeStore& store, FaultRetry& retry, size_t inFlight)
    : job_(job), answerLimit_(answerLimit), ahead_(ahead), store_(store), retry_(retry), pool_(session, inFlight) {
  for (size_t i = 0; i < pool_.slots(); ++i) {
    slots_.push_back(std::make_unique<Slot>());
    HttpClient& client = pool_.client(static_cast<int>(i));
    // Whatever the server sends beyond the limit is never read (a limit of 0 would mean none).
    client.SetResponseLimit(std::max<uint32_t>(answerLimit_, 1));
    client.SetProgressCallback(&OnFileProgress);
  }
}

FileDownload::~FileDownload() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Free(static_cast<int>(i));
  }
}

int FileDownload::SlotOf(size_t index) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->index == index) return static_cast<int>(i);
  }
  return -1;
}

void FileDownload::Free(int slot, bool keepPartial) {
  pool_.Release(slot);
  HttpClient& client = pool_.client(slot);
  client.SetResponseSink(nullptr, 0);
  client.SetProgressData(nullptr);
  client.SetRangeStart(0);
  client.ClearResponse();
  Slot& s = *slots_[slot];
  s.sink.reset();
  if (s.partial != nullptr && !keepPartial) {
    s.partial->Discard();
  }
  s.partial.reset();
  s.index = Slot::kNoRecord;
  s.stored = false;
}

bool FileDownload::Prefetch(size_t index, const FileRecord& record) {
  const int slot = pool_.FreeSlot();
  if (slot < 0) {
    return false;
  }
  // The content goes to the record's partial and into the digest as it arrives; only a complete,
  // listed content is moved into place, and only at its record's turn.
  std::unique_ptr<PartialDownload> partial = store_.Open(record);
  if (partial == nullptr) {
    return false;
  }
  Slot& s = *slots_[slot];
  s.index = index;
  s.record = record;
  s.partial = std::move(partial);
  s.mayResume = MayResume(record);
  Send(slot);
  return true;
}

void FileDownload::Send(int slot) {
  Slot& s = *slots_[slot];
  HttpClient& client = pool_.client(slot);
  pool_.Release(slot);
  s.offset = s.mayResume ? s.partial->size() : 0;
  if (s.offset > s.record.size) {
    s.offset = 0;
  }
  s.sink = std::make_unique<FileContentSink>(*s.partial, s.digest, client, s.record.size, s.offset);
  client.ClearResponse();
  s.stored = s.offset != 0 && s.offset == s.record.size;
  if (s.stored) {
    s.sink->TakeStored();
    pool_.Settle(slot, CURLE_OK);
    return;
  }
  client.SetResponseSink(s.sink.get(), kFrameBytes);
  client.SetRangeStart(s.offset == 0 ? 0 : s.offset + kFrameBytes);
  SetUpFileRequest(client, static_cast<int>(s.index));
  pool_.Start(slot);
}

void FileDownload::DriveFor(unsigned milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pool_.Drive(static_cast<int>(left));
  }
}

void FileDownload::Drop(size_t index) {
  const int slot = SlotOf(index);
  if (slot >= 0) Free(slot);
}

bool FileDownload::Refuse(const std::wstring& message) {
  PostStatus(job_, LookupText(kTextError));
  AfxMessageBox(message, kMbOk);
  return false;
}

bool FileDownload::Fetch(size_t index, FileRecord& record, const std::wstring& path) {
  const int number = static_cast<int>(index);
  job_.status->fileSize = record.size;
  job_.status->filePercent = 0;
  PostStatus(job_, LookupText(kTextDownloadingFile) + path + L"\r\n ");

  if (!Prefetched(index) && !Prefetch(index, record) && pool_.FreeSlot() < 0) {
    // Every connection carries a later record: the farthest one gives way and is sent again later.
    size_t farthest = 0;
    for (const auto& s : slots_) farthest = std::max(farthest, s->index == Slot::kNoRecord ? 0 : s->index);
    Drop(farthest);
    static_cast<void>(Prefetch(index, record));
  }
  const int slot = SlotOf(index);
  if (slot < 0) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1));
  }
  Slot& s = *slots_[slot];
  HttpClient& client = pool_.client(slot);
  for (;;) {
    // Only the file whose turn it is moves the per-file bar.
    client.SetProgressData(&job_);
    pool_.WaitFor(slot);
    client.SetProgressData(nullptr);
    client.SetResponseSink(nullptr, 0);
    if (!s.stored) {
      s.partial->Close();
    }
    const CURLcode code = pool_.result(slot);
    // A resumed answer counts as the whole one it completes: its frame and all of the content.
    const uint64_t length = (s.sink->Resumed() ? kFrameBytes + s.offset : 0) + client.responseLength();
    const char* head = s.sink->Resumed() ? "BF" : client.response();
    if (code == CURLE_OK) {
      // A file that arrived ahead of its turn shows its full bar now.
      static_cast<void>(OnFileProgress(&job_, 0, static_cast<double>(length), 0, 0));
    }
    const FileAnswer check =
        ValidateFileAnswer(code == CURLE_OK, client.responseTruncated(), length, answerLimit_, head);
    if (check == FileAnswer::kTransferFailed) {
      // Bytes kept are progress: the fault, if any, is over. Bytes that are fetched again
      // anyway are not, or a link that always breaks would be tried for ever.
      if (s.sink->Moved() && s.mayResume) {
        retry_.Progressed();
      }
      unsigned delayMs = 0;
      if (retry_.NextDelay(&delayMs)) {
        DriveFor(delayMs);
        Send(slot);
        continue;
      }
      // What arrived stays for the next run, when its whole content can be checked there.
      Free(slot, s.mayResume);
      AfxMessageBox(LookupText(kTextDownloadIncomplete1), kMbOk);
      return false;
    }
    retry_.Progressed();
    if (check == FileAnswer::kWrongLength) {
      Free(slot);
      AfxMessageBox(LookupText(kTextDownloadIncomplete2), kMbOk);
      return false;
    }
    // Only the listed content replaces the card's copy: an answer cut short, padded or swapped
    // would otherwise be installed and recorded as current. Content pieced together from two
    // answers is always held to the listed digest.
    const uint64_t contentLength = length - kFrameBytes;
    FileDigest digest;
    const bool digestChecked = record.manifestCheck == 0 || s.sink->Resumed();
    const bool asListed = check == FileAnswer::kOk && contentLength == record.size && s.sink->Finish(&digest) &&
                          (!digestChecked || SameDigest(digest, record.digest));
    if (!asListed && s.sink->Resumed()) {
      // What the card held and what came after do not make the listed file: once more, whole.
      s.partial->Restart();
      s.partial->Close();
      s.mayResume = false;
      Send(slot);
      continue;
    }
    const bool installed = Install(s, record, path, number, contentLength, check, asListed, digest);
    Free(slot);
    return installed;
  }
}

bool FileDownload::Install(Slot& slot, FileRecord& record, const std::wstring& path, int number, uint64_t contentLength,
                           FileAnswer check, bool asListed, const FileDigest& digest) {
  PostStatus(job_, FormatText(LookupText(kTextByteCount), static_cast<long long>(contentLength)));
  if (check == FileAnswer::kNotFramed) {
    return Refuse(LookupText(kTextDownloadIncomplete3));
  }
  if (!asListed) {
    return Refuse(LookupText(kTextDownloadNotAsListed));
  }
  if (!CreateParentDirectories(path)) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1001));
  }
  // Moved into place whole, so no half file is ever left under the record's name; a write the
  // card refuses is reported, never recorded. The digest recorded is that of the bytes written.
  bool installed = false;
  {
    const DigestsAhead::WritePause pause(ahead_);
    installed = slot.sink->Written() && slot.partial->Install(path);
  }
  if (!installed) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1));
  }
  // Installed: the slot of the store is free, nothing is left to discard.
  slot.partial.reset();
  installs_ += 1;
  std::memcpy(record.digest, digest.data(), kDigestBytes);
  job_.status->ResetFileProgress(job_.owner);
  job_.status->step += 1;
  PostStatus(job_, LookupText(kTextOk));
  return true;
}

}  // namespace qrv
