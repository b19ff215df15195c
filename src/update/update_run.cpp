#include "update/update_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status_channel.h"
#include "core/texts.h"
#include "core/worker_session.h"
#include "platform/dialog_framework.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window.h"
#include "services/log_upload.h"
#include "transport/fault_retry.h"
#include "transport/http_client.h"
#include "transport/server.h"
#include "update/delta_format.h"
#include "update/digest.h"
#include "update/digests_ahead.h"
#include "update/file_download.h"
#include "update/manifest.h"
#include "update/partial_file.h"
#include "update/protocol.h"
#include "update/record_state.h"
#include "update/requests_in_flight.h"
#include "update/resume_store.h"
#include "update/run_end.h"
#include "update/self_replacement.h"
#include "update/stylesheet.h"

namespace qrv {

namespace {

constexpr wchar_t kRunningCopy[] = L"qrv-i.exe";
constexpr wchar_t kStylesheetName[] = L"table.css";
constexpr size_t kMaxPathChars = 247;  // a record path and its NUL fit 248 characters

const wchar_t* Text(TextId id) { return LookupText(id); }

void Message(const std::wstring& text, unsigned icon = kMbOk) { AfxMessageBox(text, icon); }

std::wstring AfterLastBackslash(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) {
    return path;
  }
  return path.substr(slash + 1);
}

std::wstring RecordPath(const FileRecord& record) {
  return TruncateUtf16(Utf8ToWide(RecordName(record)), kMaxPathChars);
}

bool SameDigest(const FileDigest& digest, const uint8_t* expected) {
  return std::memcmp(digest.data(), expected, kDigestBytes) == 0;
}

bool ExistsWithSize(const std::wstring& path, uint32_t size) {
  const int64_t actual = fs::FileSize(path);
  return actual >= 0 && static_cast<uint64_t>(actual) == size;
}

// The fetch decision: true when the card already holds what the record describes. A
// manifest-judged record takes the digest it was judged by. `seen` gets the digest of the card's
// copy when one was read, and is left alone otherwise.
bool IsCurrent(FileRecord& record, ManifestReader& manifest, DigestsAhead* ahead, size_t index,
               std::optional<FileDigest>* seen) {
  const std::wstring path = RecordPath(record);
  if (!ExistsWithSize(path, record.size)) {
    return false;
  }
  FileDigest digest;
  if (record.manifestCheck == 0) {
    const bool had = (ahead != nullptr && ahead->Take(index, &digest)) || ComputeFileDigest(path, &digest);
    if (had) *seen = digest;
    return had && SameDigest(digest, record.digest);
  }
  FileRecord installed;
  if (!manifest.Find(RecordName(record), &installed)) {
    return false;
  }
  if (std::memcmp(installed.stamp, record.stamp, kStampBytes) != 0) {
    return false;
  }
  if (!ComputeFileDigest(path, &digest)) {
    return false;
  }
  *seen = digest;
  if (!SameDigest(digest, installed.digest)) {
    return false;
  }
  std::memcpy(record.digest, digest.data(), kDigestBytes);
  return true;
}

bool IsSelfCopy(const FileRecord& record) {
  return std::memcmp(record.name, kSelfCopyName, sizeof(kSelfCopyName)) == 0;
}

// The running utility counts as current when its size matches and its digest matches or
// cannot be had.
bool RunningCopyIsCurrent(const FileRecord& record) {
  if (!ExistsWithSize(kRunningCopy, record.size)) {
    return false;
  }
  FileDigest digest;
  if (!ComputeFileDigest(std::wstring(kRunningCopy), &digest)) {
    return true;
  }
  return SameDigest(digest, record.digest);
}

std::wstring LogFolder(const WorkerJob& job) {
  const std::wstring modulePath(job.modulePath, wcsnlen(job.modulePath, kModulePathChars));
  if (modulePath.empty()) {
    return L"D:\\logs_2";
  }
  return modulePath.substr(0, 3) + L"logs";
}

constexpr long kProxyAuthenticationRequired = 407;

// What the file requests carry for a server whose list answer named these features; nothing more
// than the classic request for one that named none.
FileRequestForm FileRequestFormFor(const std::string& features) {
  FileRequestForm form;
  form.resume = ServerOffers(features, kResumeFeature) ? ResumeForm::kFormField : ResumeForm::kRangeHeader;
  const bool zstd = ServerOffers(features, kZstdFeature);
  const bool gzip = ServerOffers(features, kGzipFeature);
  form.encodings = zstd && gzip ? "zstd, gzip" : zstd ? "zstd" : gzip ? "gzip" : nullptr;
  form.deltas = ServerOffers(features, kDeltaFeature);
  return form;
}

// After a failed loop the link itself may be what failed; the closing request, whose answer
// nobody reads, then gets this long in all instead of the connect and stall time-outs.
constexpr long kClosingAfterFailureSeconds = 5;

// The part of a file-list run from the log upload to the final message.
class FileListRun {
 public:
  FileListRun(WorkerJob& job, HttpClient& client, std::vector<FileRecord> list, FaultRetry& retry,
              const FileRequestForm& form, bool tellRunEnd)
      : job_(job),
        client_(client),
        list_(std::move(list)),
        retry_(retry),
        form_(form),
        tellRunEnd_(tellRunEnd),
        partials_(list_),
        states_(list_.size()),
        held_(list_.size()) {}

  RunStatus Run();

 private:
  void UploadLogs();
  void CheckSelfReplacement();
  void ReadDigestsAhead();
  // The record's turn; an outcome other than installed (or current) ends the loop.
  FileOutcome HandleRecord(size_t index, RequestsInFlight& inFlight, FileDownload& download);
  // The fetch decision for record `index`, remembered for its turn, with the card's older copy
  // when the server takes one for a delta.
  bool NeedsFetch(size_t index, const FileDownload& download);
  void NoteHeldCopy(size_t index, std::optional<FileDigest> seen);
  // Sends the requests of the records after `head` that will need a fetch, while connections
  // are free, so their answers travel while earlier files are installed.
  void LookAhead(size_t head, RequestsInFlight& inFlight, const FileDownload& download);
  // The status line and message of the outcome that ended the loop; the text the message is of.
  TextId Report(const FileOutcome& outcome);
  // After a whole loop: the manifest written, or the run failed after all.
  RunEnd Settle();
  // The final message, or the hand-over to the new copy.
  void Show(const RunEnd& end);

  // How far past the record whose turn it is the card is judged ahead.
  static constexpr size_t kLookAheadRecords = 32;

  WorkerJob& job_;
  HttpClient& client_;
  std::vector<FileRecord> list_;
  FaultRetry& retry_;
  const FileRequestForm form_;
  // The server asked to hear how the run ended.
  const bool tellRunEnd_;
  ManifestReader manifest_;
  // Partials of files the list no longer describes as they were are of no use any more.
  ResumeStore partials_;
  RecordStates states_;
  std::vector<std::optional<HeldCopy>> held_;
  std::unique_ptr<DigestsAhead> ahead_;
  bool selfUpdatePending_ = false;
  bool stylesheetChanged_ = false;
  int downloadCount_ = 0;
};

RunStatus FileListRun::Run() {
  UploadLogs();
  // A missing manifest is a state of the card: every manifest-judged record is then fetched.
  static_cast<void>(manifest_.Open());
  downloadCount_ = 0;
  client_.SetProgressCallback(&OnFileProgress);
  client_.SetProgressData(&job_);
  job_.status->ShowOverallProgress(job_.owner, true);
  job_.status->ShowFileProgress(job_.owner, true);
  CheckSelfReplacement();
  uint32_t largest = 0;
  for (const FileRecord& record : list_) {
    largest = std::max(largest, record.size);
  }
  // The longest file answer taken: the largest listed file and its frame (32-bit arithmetic, as
  // the list's sizes are). Answers stream to the card, so no memory of that size is held.
  const uint32_t answerLimit = largest + kFrameBytes;
  // Whatever the server sends beyond the limit is never read (a limit of 0 would mean none).
  client_.SetResponseLimit(std::max<uint32_t>(answerLimit, 1));
  if (!selfUpdatePending_) {
    ReadDigestsAhead();
  }
  FileOutcome ended;
  {
    // Settled and gone before the closing request: nothing sent ahead may reach the server
    // after it, and what arrived for records after a failure is thrown away, never installed.
    RequestsInFlight inFlight(client_, states_, partials_, answerLimit, form_, &held_);
    FileDownload download(job_, inFlight, answerLimit, ahead_.get(), retry_);
    for (size_t index = 0; index < list_.size(); ++index) {
      if (selfUpdatePending_ && !IsSelfCopy(list_[index])) {
        continue;
      }
      ended = HandleRecord(index, inFlight, download);
      if (!ended.ok()) {
        break;
      }
      // Only the utility's own record is handled while it is pending; once it is on the card
      // the new copy takes over.
      if (selfUpdatePending_ && downloadCount_ > 0) {
        break;
      }
    }
    inFlight.SettleBeforeClosing();
  }
  const bool completed = ended.ok();
  RunEnd end;
  if (!completed) {
    end = {RunEnd::Kind::kFailed, static_cast<int>(ended.index), Report(ended)};
  }
  // The reader works from the card root, which the stylesheet walk below leaves for a while.
  ahead_.reset();
  // After a whole list nothing partial is needed; a self-replacement run leaves the others' for
  // the run the new copy starts.
  if (completed && !selfUpdatePending_) {
    partials_.RemoveAll();
  }
  manifest_.Close();
  if (!completed) {
    client_.SetExchangeLimit(kClosingAfterFailureSeconds);
  }
  // The server is told the run is over; what it answers changes nothing here.
  static_cast<void>(PostFileRequest(client_, -1));
  if (stylesheetChanged_) {
    PropagateStylesheet();
  }
  if (completed) {
    end = Settle();
  }
  // Told before the message, which may wait for the user, and before the window may end the
  // process for the new copy.
  if (tellRunEnd_) {
    ReportRunEnd(client_, end);
  }
  Show(end);
  switch (end.kind) {
    case RunEnd::Kind::kFailed:
      return kRunUpdateFailed;
    case RunEnd::Kind::kHandover:
      return kRunHandedOver;
    default:
      return kRunComplete;
  }
}

void FileListRun::UploadLogs() { UploadLogFolder(&client_, LogFolder(job_), L"*.*", false, &retry_); }

void FileListRun::CheckSelfReplacement() {
  selfUpdatePending_ = false;
  // A program that is not the card's own never replaces it: the copy is fetched like any file
  // and the card's program replaces itself on its next run, with its own signature check.
  if (!proc::RunsAsCardProgram()) {
    return;
  }
  const auto self = std::find_if(list_.begin(), list_.end(), IsSelfCopy);
  if (self == list_.end() || RunningCopyIsCurrent(*self)) {
    return;
  }
  fs::DeleteFileAt(Utf8ToWide(kSelfCopyName));
  selfUpdatePending_ = true;
  PostStatus(job_, Text(kTextDownloadingClientUpdate));
  if (!manifest_.IsOpen()) {
    return;
  }
  for (FileRecord& record : list_) {
    if (IsSelfCopy(record)) {
      continue;
    }
    FileRecord installed;
    if (manifest_.Find(RecordName(record), &installed)) {
      record = installed;
    }
  }
}

// Only the files judged by their digest alone are read ahead; a manifest-judged one is read only
// when its stamp matches, which the run decides as it goes.
void FileListRun::ReadDigestsAhead() {
  std::vector<std::wstring> paths;
  std::vector<uint64_t> sizes;
  for (const FileRecord& record : list_) {
    const bool read = record.manifestCheck == 0 && IsSafeRecordName(record);
    paths.push_back(read ? RecordPath(record) : std::wstring());
    sizes.push_back(record.size);
  }
  ahead_ = std::make_unique<DigestsAhead>(std::move(paths), std::move(sizes));
}

bool FileListRun::NeedsFetch(size_t index, const FileDownload& download) {
  // A file installed since the record was judged may be the very file it names, in another
  // spelling: the judgement is made again.
  const RecordState state = states_.of(index);
  if (state == RecordState::kUnjudged || states_.judgedAfter(index) != download.installs()) {
    std::optional<FileDigest> seen;
    states_.Judged(index, IsCurrent(list_[index], manifest_, ahead_.get(), index, &seen), download.installs());
    NoteHeldCopy(index, seen);
  }
  return states_.of(index) != RecordState::kCurrent;
}

void FileListRun::NoteHeldCopy(size_t index, std::optional<FileDigest> seen) {
  held_[index].reset();
  const FileRecord& record = list_[index];
  // The utility's own copy is replaced by its own way, never rebuilt.
  if (!form_.deltas || states_.of(index) == RecordState::kCurrent || IsSelfCopy(record)) {
    return;
  }
  const std::wstring path = RecordPath(record);
  // A copy of another size was not read to judge it: it is read now, a local read that may save
  // the whole file's crossing of the link.
  const int64_t size = fs::FileSize(path);
  if (size < 0 || static_cast<uint64_t>(size) > kDeltaFileBytesMax) {
    return;
  }
  FileDigest digest;
  if (!seen && ComputeFileDigest(path, &digest)) seen = digest;
  if (seen) held_[index] = HeldCopy{path, *seen};
}

void FileListRun::LookAhead(size_t head, RequestsInFlight& inFlight, const FileDownload& download) {
  // A self-replacing run handles one record and stops.
  if (selfUpdatePending_) {
    return;
  }
  const size_t end = std::min(list_.size(), head + 1 + kLookAheadRecords);
  for (size_t next = head + 1; next < end; ++next) {
    const FileRecord& record = list_[next];
    // The run stops at an unsafe name; a name that comes again is judged only once the earlier
    // record of that name has had its turn.
    if (!IsSafeRecordName(record)) {
      return;
    }
    for (size_t earlier = head; earlier < next; ++earlier) {
      if (std::strncmp(list_[earlier].name, record.name, kRecordNameBytes) == 0) return;
    }
    // Judged once ahead; whatever changes on the card before its turn is looked at then.
    if (inFlight.Sent(next) || states_.of(next) == RecordState::kCurrent) {
      continue;
    }
    if (states_.of(next) == RecordState::kUnjudged && !NeedsFetch(next, download)) {
      continue;
    }
    if (!inFlight.SendAhead(next, record)) {
      return;
    }
  }
}

FileOutcome FileListRun::HandleRecord(size_t index, RequestsInFlight& inFlight, FileDownload& download) {
  FileRecord& record = list_[index];
  // A name that could reach outside the card root is never looked at or written.
  if (!IsSafeRecordName(record)) {
    states_.Move(index, RecordState::kFailed);
    return {FileOutcome::Kind::kCannotCreateFolder, index};
  }
  const bool current = !NeedsFetch(index, download);
  const std::wstring path = RecordPath(record);
  if (current) {
    inFlight.Drop(index);
  } else if (!inFlight.Sent(index)) {
    static_cast<void>(inFlight.SendAhead(index, record));
  }
  LookAhead(index, inFlight, download);
  const std::wstring fileName = AfterLastBackslash(path);
  job_.status->SetFileName(fileName);
  if (current) {
    partials_.Drop(RecordName(record));
    job_.status->step += 1;
    job_.status->fileSize = 0;
    job_.status->filePercent = 0;
    job_.status->PostFileProgress(job_.owner);
    PostStatusHandshake(job_);
    return {FileOutcome::Kind::kInstalled, index};
  }
  if (fileName == kStylesheetName) {
    stylesheetChanged_ = true;
  }
  downloadCount_ += 1;
  return download.Fetch(index, record, path);
}

TextId FileListRun::Report(const FileOutcome& outcome) {
  const OutcomeReport report = ReportOf(outcome);
  if (report.postError) {
    PostStatus(job_, Text(kTextError));
  }
  Message(report.message);
  return report.text;
}

RunEnd FileListRun::Settle() {
  job_.status->ResetFileProgress(job_.owner);
  job_.status->ShowFileProgress(job_.owner, false);
  if (downloadCount_ == 0) {
    return {RunEnd::Kind::kUpToDate};
  }
  // A manifest the card refuses must not pass for a complete update: the old one stays and
  // the next run judges the files again.
  if (!WriteManifest(list_)) {
    return {RunEnd::Kind::kFailed, -1, kTextUpdateFailed};
  }
  return {selfUpdatePending_ ? RunEnd::Kind::kHandover : RunEnd::Kind::kComplete};
}

void FileListRun::Show(const RunEnd& end) {
  switch (end.kind) {
    case RunEnd::Kind::kFailed:
      Message(Text(kTextUpdateFailed), kMbIconWarning);
      return;
    case RunEnd::Kind::kUpToDate:
      if (job_.batch == 0) {
        job_.status->AppendLog(L"  * ");
        PostStatus(job_, Text(kTextUpToDate));
        Message(Text(kTextUpToDate), kMbIconInformation);
      }
      return;
    case RunEnd::Kind::kHandover:
      ws::PostWindowMessage(job_.owner, WM_JOB_RESTART, kRestartPrepareSelfReplacement, 0);
      return;
    case RunEnd::Kind::kComplete:
      if (job_.batch == 0) {
        Message(Text(kTextUpdateComplete), kMbIconInformation);
      }
      return;
  }
}

}  // namespace

unsigned UpdateThreadProc(std::unique_ptr<WorkerJob> job) {
  // The window takes the run's outcome with WM_JOB_FINISHED, so it is left in the channel first.
  const unsigned result = RunWorker(*job, [](WorkerJob& run) {
    const int status = UpdateRun(run);
    run.status->runStatus = status;
    return status;
  });
  if (job->batch != 0) {
    ws::PostWindowMessage(job->owner, WM_JOB_RESTART, kRestartCloseOnly, 0);
  }
  return result;
}

int UpdateRun(WorkerJob& job) {
  WorkerSession session(job);
  const bool begun = session.Begin([&job] {
    PartialFile::RemoveLeftover();
    job.status->ShowOverallProgress(job.owner, false);
    job.status->ShowFileProgress(job.owner, false);
    job.status->SetStepLabel(Text(kTextFiles));
  });
  if (!begun) {
    return kRunOtherFailure;
  }
  HttpClient& main = session.main();
  main.AddParam(BuildFileListBody(job));
  main.SetUrl(ServerUrl(L"/script/update.php"));
  // No list is longer than this; a longer answer is judged by its first bytes alone.
  main.SetResponseLimit(static_cast<uint32_t>(kMaxListAnswerBytes));
  // One budget for the run's faults, from the list request to the last file.
  FaultRetry retry;
  CURLcode code = main.Perform();
  // A busy server (or a proxy whose server is down) is asked again while the budget lasts; then
  // its answer is judged as any other.
  while (AnsweredBusy(main) && retry.WaitToRetry(RetryAfterMs(main))) {
    code = main.Perform();
  }
  const bool tooLong = main.responseTruncated();
  // A proxy that wants credentials the PC does not give lets nothing through: over http its
  // 407 page is no answer of the server's.
  if ((code != CURLE_OK && !tooLong) || main.responseStatus() == kProxyAuthenticationRequired) {
    PostStatus(job, Text(kTextError));
    Message(Text(kTextCannotConnect));
    return kRunCannotConnect;
  }
  const uint64_t length = tooLong ? kMaxListAnswerBytes + 1 : main.responseLength();
  if (length < 2) {
    PostStatus(job, Text(kTextError));
    Message(Text(kTextInvalidResponse));
    return kRunOtherFailure;
  }
  PostStatus(job, Text(kTextOk));
  std::string answerCopy(main.response(), main.responseLength());
  const std::string features = main.ResponseHeader(kFeaturesHeader);
  const FileRequestForm form = FileRequestFormFor(features);
  const bool tellRunEnd = ServerOffers(features, kOutcomeFeature);
  main.ClearResponse();
  const ListAnswer answer = ClassifyListAnswer(answerCopy.data(), answerCopy.size(), length);

  if (answer.kind == ListAnswerKind::kClientUpdate) {
    answerCopy.clear();
    return RunClientDownload(job, session.second(), answer.url) == 0 ? kRunHandedOver : kRunUpdateFailed;
  }
  if (answer.kind != ListAnswerKind::kFileList) {
    const AnswerOutcome outcome = OutcomeOf(answer.kind);
    if (outcome.postError) {
      PostStatus(job, Text(kTextError));
    }
    Message(outcome.message, outcome.icon);
    return answer.kind == ListAnswerKind::kLoginFailure ? kRunLoginRefused : kRunOtherFailure;
  }
  job.status->stepCount = answer.count;
  std::vector<FileRecord> list;
  if (!DecodeFileList(answerCopy.data(), answer.count, &list)) {
    Message(Text(kTextInternalError1));
    return kRunOtherFailure;
  }
  std::string().swap(answerCopy);
  FileListRun run(job, main, std::move(list), retry, form, tellRunEnd);
  return run.Run();
}

}  // namespace qrv
