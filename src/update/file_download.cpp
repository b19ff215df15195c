#include "update/file_download.h"

#include <algorithm>
#include <cstring>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transport/server.h"
#include "update/partial_file.h"

namespace qrv {

namespace {

bool SameDigest(const FileDigest& digest, const uint8_t* expected) {
  return std::memcmp(digest.data(), expected, kDigestBytes) == 0;
}

// Writes a file answer's content to its temporary file and digests it on the way, so the digest
// is that of the bytes written. A refused write is remembered; the answer is still read whole,
// so that what is wrong with the answer itself is reported first.
class FileContentSink : public ResponseSink {
 public:
  FileContentSink(PartialFile& file, BackgroundDigest& digest, uint32_t listedSize)
      : file_(file), writable_(file.Create()), digest_(digest) {
    digest_.Start(listedSize >= FileDownload::kDigestBehindBytes);
  }

  void Take(const char* data, size_t size) override {
    const size_t frame = std::min<size_t>(size, kFrameBytes - std::min<uint64_t>(seen_, kFrameBytes));
    seen_ += size;
    data += frame;
    size -= frame;
    if (size == 0) return;
    digest_.Add(data, size);
    writable_ = writable_ && file_.Write(data, size);
  }
  [[nodiscard]] bool Finish(FileDigest* digest) { return digest_.Finish(digest); }
  bool Written() const { return writable_; }

 private:
  PartialFile& file_;
  bool writable_;
  uint64_t seen_ = 0;
  BackgroundDigest& digest_;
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

FileDownload::FileDownload(WorkerJob& job, HttpClient& client, uint32_t answerLimit, DigestsAhead* ahead)
    : job_(job), client_(client), answerLimit_(answerLimit), ahead_(ahead) {}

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

  // The content goes to a temporary file and into the digest as it arrives; only a complete,
  // listed answer is moved into place.
  PartialFile file(path, PartialFile::Durability::kToSystem);
  FileContentSink sink(file, contentDigest_, record.size);
  client_.SetResponseSink(&sink, kFrameBytes);
  const CURLcode code = PostFileRequest(client_, number);
  client_.SetResponseSink(nullptr, 0);
  const char* answer = client_.response();
  const uint32_t length = client_.responseLength();
  const FileAnswer check =
      ValidateFileAnswer(code == CURLE_OK, client_.responseTruncated(), length, answerLimit_, answer);
  if (check == FileAnswer::kTransferFailed) {
    AfxMessageBox(LookupText(kTextDownloadIncomplete1), kMbOk);
    return false;
  }
  if (check == FileAnswer::kWrongLength) {
    AfxMessageBox(LookupText(kTextDownloadIncomplete2), kMbOk);
    return false;
  }
  PostStatus(job_, FormatText(LookupText(kTextByteCount), static_cast<long long>(length) - 2));
  if (check == FileAnswer::kNotFramed) {
    return Refuse(LookupText(kTextDownloadIncomplete3));
  }
  // Only the listed content replaces the card's copy: an answer cut short, padded or swapped
  // would otherwise be installed and recorded as current.
  const uint32_t contentLength = length - kFrameBytes;
  FileDigest digest;
  if (contentLength != record.size || !sink.Finish(&digest) ||
      (record.manifestCheck == 0 && !SameDigest(digest, record.digest))) {
    return Refuse(LookupText(kTextDownloadNotAsListed));
  }
  if (!CreateParentDirectories(path)) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1001));
  }
  // Moved into place whole, so no half file is ever left under the record's name; a write the
  // card refuses is reported, never recorded. The digest recorded is that of the bytes written.
  bool committed = false;
  {
    const DigestsAhead::WritePause pause(ahead_);
    committed = sink.Written() && file.Commit();
  }
  if (!committed) {
    return Refuse(FormatText(LookupText(kTextCannotCreateFile), number + 1));
  }
  client_.ClearResponse();
  std::memcpy(record.digest, digest.data(), kDigestBytes);
  job_.status->ResetFileProgress(job_.owner);
  job_.status->step += 1;
  PostStatus(job_, LookupText(kTextOk));
  return true;
}

}  // namespace qrv
