#include "update/file_download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transport/server.h"

namespace qrv {

namespace {

bool SameDigest(const FileDigest& digest, const uint8_t* expected) {
  return std::memcmp(digest.data(), expected, kDigestBytes) == 0;
}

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

OutcomeReport ReportOf(const FileOutcome& outcome) {
  const int number = static_cast<int>(outcome.index);
  const auto shown = [](bool postError, TextId text) { return OutcomeReport{postError, LookupText(text), text}; };
  switch (outcome.kind) {
    case FileOutcome::Kind::kInstalled:
      return {};
    case FileOutcome::Kind::kTransferFailed:
      return shown(false, kTextDownloadIncomplete1);
    case FileOutcome::Kind::kWrongLength:
      return shown(false, kTextDownloadIncomplete2);
    case FileOutcome::Kind::kNotFramed:
      return shown(true, kTextDownloadIncomplete3);
    case FileOutcome::Kind::kNotAsListed:
      return shown(true, kTextDownloadNotAsListed);
    case FileOutcome::Kind::kCannotCreateFolder:
      return {true, FormatText(LookupText(kTextCannotCreateFile), number + 1001), kTextCannotCreateFile};
    case FileOutcome::Kind::kCannotCreateFile:
      return {true, FormatText(LookupText(kTextCannotCreateFile), number + 1), kTextCannotCreateFile};
  }
  return {};
}

FileDownload::FileDownload(WorkerJob& job, RequestsInFlight& inFlight, uint32_t answerLimit, DigestsAhead* ahead,
                           FaultRetry& retry)
    : job_(job), inFlight_(inFlight), answerLimit_(answerLimit), ahead_(ahead), retry_(retry) {}

FileOutcome FileDownload::Fetch(size_t index, FileRecord& record, const std::wstring& path) {
  job_.status->fileSize = record.size;
  job_.status->filePercent = 0;
  PostStatus(job_, LookupText(kTextDownloadingFile) + path + L"\r\n ");

  RecordTransfer* const transfer = inFlight_.Turn(index, record);
  if (transfer == nullptr) {
    return {FileOutcome::Kind::kCannotCreateFile, index};
  }
  for (;;) {
    inFlight_.WaitFor(*transfer, &job_);
    const HttpClient& client = inFlight_.client(*transfer);
    const RecordState state = transfer->state();
    if (state == RecordState::kBroken || state == RecordState::kBusy) {
      // Bytes kept are progress: the fault, if any, is over. Bytes that are fetched again
      // anyway are not, or a link that always breaks would be tried for ever.
      if (transfer->moved() != 0 && transfer->mayResume()) {
        retry_.Progressed();
      }
      unsigned delayMs = 0;
      if (retry_.NextDelay(&delayMs, state == RecordState::kBusy ? RetryAfterMs(client) : 0)) {
        inFlight_.SendAgain(*transfer, delayMs);
        continue;
      }
      if (state == RecordState::kBroken) {
        // What arrived stays for the next run, when its whole content can be checked there.
        inFlight_.Finish(*transfer, RecordState::kFailed, transfer->mayResume());
        return {FileOutcome::Kind::kTransferFailed, index};
      }
      // Still busy once the budget is spent: the answer is judged as any other would be.
    }
    if (state == RecordState::kRangeRefused) {
      // The server keeps no such piece (or sent another): the whole file, once.
      transfer->ResumeNoMore();
      inFlight_.SendAgain(*transfer, 0);
      continue;
    }
    if (state == RecordState::kDeltaRefused) {
      // The card's copy changed since it was judged, or the delta is not one from it.
      transfer->DeltaNoMore();
      inFlight_.SendAgain(*transfer, 0);
      continue;
    }
    const uint64_t length = transfer->AnswerLength(client);
    const FileAnswer check =
        ValidateFileAnswer(true, client.responseTruncated(), length, answerLimit_, transfer->AnswerHead(client));
    retry_.Progressed();
    // A file that arrived ahead of its turn shows its full bar now.
    static_cast<void>(OnFileProgress(&job_, 0, static_cast<double>(length), 0, 0));
    if (check == FileAnswer::kWrongLength) {
      inFlight_.Finish(*transfer, RecordState::kFailed);
      return {FileOutcome::Kind::kWrongLength, index};
    }
    // Only the listed content replaces the card's copy: an answer cut short, padded or swapped
    // would otherwise be installed and recorded as current. Content pieced together from two
    // answers is always held to the listed digest.
    const uint64_t contentLength = length - kFrameBytes;
    FileDigest digest;
    const bool digestChecked = record.manifestCheck == 0 || transfer->Resumed() || transfer->Rebuilt();
    const bool asListed = check == FileAnswer::kOk && contentLength == record.size && transfer->Finish(&digest) &&
                          (!digestChecked || SameDigest(digest, record.digest));
    if (!asListed && (transfer->Resumed() || transfer->Rebuilt())) {
      // What the card held and what came after do not make the listed file: once more, whole.
      if (transfer->Rebuilt()) {
        transfer->DeltaNoMore();
      } else {
        transfer->ResumeNoMore();
      }
      inFlight_.SendAgain(*transfer, 0);
      continue;
    }
    const FileOutcome outcome = Install(*transfer, record, path, contentLength, check, asListed, digest);
    if (!outcome.ok()) {
      // An answer that was no content left the piece as it was: it stays for the next run.
      const bool keepPiece = state == RecordState::kNotContent && transfer->mayResume();
      inFlight_.Finish(*transfer, RecordState::kFailed, keepPiece);
      return outcome;
    }
    inFlight_.Finish(*transfer, RecordState::kInstalled);
    return outcome;
  }
}

FileOutcome FileDownload::Install(RecordTransfer& transfer, FileRecord& record, const std::wstring& path,
                                  uint64_t contentLength, FileAnswer check, bool asListed, const FileDigest& digest) {
  const size_t index = transfer.index();
  PostStatus(job_, FormatText(LookupText(kTextByteCount), static_cast<long long>(contentLength)));
  if (check == FileAnswer::kNotFramed) {
    return {FileOutcome::Kind::kNotFramed, index};
  }
  if (!asListed) {
    return {FileOutcome::Kind::kNotAsListed, index};
  }
  if (!CreateParentDirectories(path)) {
    return {FileOutcome::Kind::kCannotCreateFolder, index};
  }
  // Moved into place whole, so no half file is ever left under the record's name; a write the
  // card refuses is reported, never recorded. The digest recorded is that of the bytes written.
  bool installed = false;
  {
    const DigestsAhead::WritePause pause(ahead_);
    installed = transfer.Install(path);
  }
  if (!installed) {
    return {FileOutcome::Kind::kCannotCreateFile, index};
  }
  installs_ += 1;
  std::memcpy(record.digest, digest.data(), kDigestBytes);
  job_.status->ResetFileProgress(job_.owner);
  job_.status->step += 1;
  PostStatus(job_, LookupText(kTextOk));
  return {FileOutcome::Kind::kInstalled, index};
}

}  // namespace qrv
