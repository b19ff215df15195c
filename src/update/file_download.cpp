#include "update/file_download.h"

#include <algorithm>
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

CURLcode PostFileRequest(HttpClient& client, int index) {
  client.ClearResponse();
  client.ClearParams();
  client.SetUrl(ServerUrl(L"/script/get.php"));
  client.AddParam(FormatText(L"f=%d", index));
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

FileDownload::FileDownload(WorkerJob& job, HttpClient& client, uint32_t answerLimit, DigestsAhead* ahead,
                           ResumeStore& store, FaultRetry& retry)
    : job_(job), client_(client), answerLimit_(answerLimit), ahead_(ahead), store_(store), retry_(retry) {}

bool FileDownload::Refuse(const std::wstring& message) {
  PostStatus(job_, LookupText(kTextError));
  client_.ClearResponse();
  AfxMessageBox(message, kMbOk);
  return false;
}

bool FileDownload::Fetch(size_t index, FileRecord& record, const std::wstring& path) {
  const int number = static_cast<int>(index);
  job_.status->fileSize = record.size;
  job_.status->filePercent = 0;
  PostStatus(job_, LookupText(kTextDownloadingFile) + path + L"\r\n ");

  // The content goes to the record's partial and into the digest as it arrives; only a complete,
  // listed content is moved into place.
  const std::unique_ptr<PartialDownload> partial = store_.Open(record);
  if (partial == nullptr) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1));
  }
  bool mayResume = MayResume(record);
  for (;;) {
    uint64_t offset = mayResume ? partial->size() : 0;
    if (offset > record.size) {
      offset = 0;
    }
    FileContentSink sink(*partial, contentDigest_, client_, record.size, offset);
    CURLcode code = CURLE_OK;
    client_.ClearResponse();
    if (offset != 0 && offset == record.size) {
      sink.TakeStored();
    } else {
      client_.SetResponseSink(&sink, kFrameBytes);
      client_.SetRangeStart(offset == 0 ? 0 : offset + kFrameBytes);
      code = PostFileRequest(client_, number);
      client_.SetRangeStart(0);
      client_.SetResponseSink(nullptr, 0);
      partial->Close();
    }
    // A resumed answer counts as the whole one it completes: its frame and all of the content.
    const uint64_t length = (sink.Resumed() ? kFrameBytes + offset : 0) + client_.responseLength();
    const char* head = sink.Resumed() ? "BF" : client_.response();
    const FileAnswer check =
        ValidateFileAnswer(code == CURLE_OK, client_.responseTruncated(), length, answerLimit_, head);
    if (check == FileAnswer::kTransferFailed) {
      // Bytes kept are progress: the fault, if any, is over. Bytes that are fetched again
      // anyway are not, or a link that always breaks would be tried for ever.
      if (sink.Moved() && mayResume) {
        retry_.Progressed();
      }
      if (retry_.WaitToRetry()) {
        continue;
      }
      // What arrived stays for the next run, when its whole content can be checked there.
      if (!mayResume) {
        partial->Discard();
      }
      AfxMessageBox(LookupText(kTextDownloadIncomplete1), kMbOk);
      return false;
    }
    retry_.Progressed();
    if (check == FileAnswer::kWrongLength) {
      partial->Discard();
      AfxMessageBox(LookupText(kTextDownloadIncomplete2), kMbOk);
      return false;
    }
    // Only the listed content replaces the card's copy: an answer cut short, padded or swapped
    // would otherwise be installed and recorded as current. Content pieced together from two
    // answers is always held to the listed digest.
    const uint64_t contentLength = length - kFrameBytes;
    FileDigest digest;
    const bool digestChecked = record.manifestCheck == 0 || sink.Resumed();
    const bool asListed = check == FileAnswer::kOk && contentLength == record.size && sink.Finish(&digest) &&
                          (!digestChecked || SameDigest(digest, record.digest));
    if (!asListed && sink.Resumed()) {
      // What the card held and what came after do not make the listed file: once more, whole.
      partial->Restart();
      partial->Close();
      mayResume = false;
      continue;
    }
    PostStatus(job_, FormatText(LookupText(kTextByteCount), static_cast<long long>(contentLength)));
    if (check == FileAnswer::kNotFramed) {
      partial->Discard();
      return Refuse(LookupText(kTextDownloadIncomplete3));
    }
    if (!asListed) {
      partial->Discard();
      return Refuse(LookupText(kTextDownloadNotAsListed));
    }
    if (!CreateParentDirectories(path)) {
      partial->Discard();
      return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1001));
    }
    // Moved into place whole, so no half file is ever left under the record's name; a write the
    // card refuses is reported, never recorded. The digest recorded is that of the bytes written.
    bool installed = false;
    {
      const DigestsAhead::WritePause pause(ahead_);
      installed = sink.Written() && partial->Install(path);
    }
    if (!installed) {
      partial->Discard();
      return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1));
    }
    client_.ClearResponse();
    std::memcpy(record.digest, digest.data(), kDigestBytes);
    job_.status->ResetFileProgress(job_.owner);
    job_.status->step += 1;
    PostStatus(job_, LookupText(kTextOk));
    return true;
  }
}

}  // namespace qrv
