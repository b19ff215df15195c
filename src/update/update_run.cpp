#include "update/update_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "services/log_upload.h"
#include "transport/http_client.h"
#include "transport/proxy.h"
#include "transport/server.h"
#include "update/background_digest.h"
#include "update/digest.h"
#include "update/digests_ahead.h"
#include "update/manifest.h"
#include "update/partial_file.h"
#include "update/protocol.h"
#include "update/self_replacement.h"
#include "update/stylesheet.h"

namespace qrv {

namespace {

constexpr wchar_t kInternalError1[] = L"Internal Error #1";
constexpr wchar_t kRunningCopy[] = L"qrv-i.exe";
constexpr wchar_t kStylesheetName[] = L"table.css";
constexpr size_t kMaxPathChars = 247;  // a record path and its NUL fit 248 characters
constexpr int kProgressControls[] = {IDC_PROGRESS_TOTAL, IDC_STEP_LABEL, IDC_PROGRESS_FILE, IDC_FILE_LABEL};

const wchar_t* Text(TextId id) { return LookupText(id); }

void Message(const std::wstring& text, unsigned icon = kMbOk) { AfxMessageBox(text, icon); }

void ShowControls(const WorkerJob& job, const int* ids, size_t count, bool visible) {
  for (size_t i = 0; i < count; ++i) {
    ws::ShowItem(job.owner, ids[i], visible);
  }
}

// A progress post still queued shows the newest numbers when the window gets to it, so none is
// added behind it.
void PostProgress(const WorkerJob& job) { job.status->PostFileProgress(job.owner); }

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
// manifest-judged record takes the digest it was judged by.
bool IsCurrent(FileRecord& record, ManifestReader& manifest, DigestsAhead* ahead, size_t index) {
  const std::wstring path = RecordPath(record);
  if (!ExistsWithSize(path, record.size)) {
    return false;
  }
  FileDigest digest;
  if (record.manifestCheck == 0) {
    const bool had = (ahead != nullptr && ahead->Take(index, &digest)) || ComputeFileDigest(path, &digest);
    return had && SameDigest(digest, record.digest);
  }
  FileRecord installed;
  if (!manifest.Find(RecordName(record), &installed)) {
    return false;
  }
  if (std::memcmp(installed.stamp, record.stamp, kStampBytes) != 0) {
    return false;
  }
  if (!ComputeFileDigest(path, &digest) || !SameDigest(digest, installed.digest)) {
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

// A file answer is framed by "BF" ahead of the content.
constexpr uint32_t kFrameBytes = 2;

// From this listed size on, a file's content is digested on a second thread while it arrives.
constexpr uint32_t kDigestBehindBytes = 256 * 1024;

// Writes a file answer's content to its temporary file and digests it on the way, so the digest
// is that of the bytes written. A refused write is remembered; the answer is still read whole,
// so that what is wrong with the answer itself is reported first.
class FileContentSink : public ResponseSink {
 public:
  FileContentSink(PartialFile& file, BackgroundDigest& digest, uint32_t listedSize)
      : file_(file), writable_(file.Create()), digest_(digest) {
    digest_.Start(listedSize >= kDigestBehindBytes);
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
  bool Finish(FileDigest* digest) { return digest_.Finish(digest); }
  bool Written() const { return writable_; }

 private:
  PartialFile& file_;
  bool writable_;
  uint64_t seen_ = 0;
  BackgroundDigest& digest_;
};

CURLcode PostFileRequest(HttpClient& client, int index) {
  client.ClearResponse();
  client.ClearParams();
  client.SetUrl(ServerUrl(L"/script/get.php"));
  client.AddParam(FormatText(L"f=%d", index));
  return client.Perform();
}

// The part of a file-list run from the log upload to the final message.
class FileListRun {
 public:
  FileListRun(WorkerJob& job, HttpClient& client, std::vector<FileRecord> list)
      : job_(job), client_(client), list_(std::move(list)) {}

  int Run();

 private:
  void UploadLogs();
  void CheckSelfReplacement();
  void ReadDigestsAhead();
  // False when the loop must be aborted.
  bool HandleRecord(size_t index);
  bool FetchRecord(size_t index, const std::wstring& fileName);
  bool Refuse(const std::wstring& message);
  void Finish();

  WorkerJob& job_;
  HttpClient& client_;
  std::vector<FileRecord> list_;
  ManifestReader manifest_;
  std::unique_ptr<DigestsAhead> ahead_;
  BackgroundDigest contentDigest_;
  // The longest file answer taken: the largest listed file and its frame (32-bit arithmetic, as
  // the list's sizes are). Answers stream to the card, so no memory of that size is held.
  uint32_t answerLimit_ = 0;
  bool selfUpdatePending_ = false;
  bool stylesheetChanged_ = false;
  int downloadCount_ = 0;
  bool runFailed_ = true;
};

int FileListRun::Run() {
  UploadLogs();
  manifest_.Open();
  downloadCount_ = 0;
  client_.SetProgressCallback(&OnFileProgress);
  client_.SetProgressData(&job_);
  ShowControls(job_, kProgressControls, std::size(kProgressControls), true);
  CheckSelfReplacement();
  uint32_t largest = 0;
  for (const FileRecord& record : list_) {
    largest = std::max(largest, record.size);
  }
  answerLimit_ = largest + kFrameBytes;
  // Whatever the server sends beyond the limit is never read (a limit of 0 would mean none).
  client_.SetResponseLimit(std::max<uint32_t>(answerLimit_, 1));
  if (!selfUpdatePending_) {
    ReadDigestsAhead();
  }
  bool completed = true;
  for (size_t index = 0; index < list_.size(); ++index) {
    if (selfUpdatePending_ && !IsSelfCopy(list_[index])) {
      continue;
    }
    if (!HandleRecord(index)) {
      completed = false;
      break;
    }
    // Only the utility's own record is handled while it is pending; once it is on the card
    // the new copy takes over.
    if (selfUpdatePending_ && downloadCount_ > 0) {
      break;
    }
  }
  // The reader works from the card root, which the stylesheet walk below leaves for a while.
  ahead_.reset();
  if (completed) {
    runFailed_ = false;
  }
  manifest_.Close();
  PostFileRequest(client_, -1);
  if (stylesheetChanged_) {
    PropagateStylesheet();
  }
  Finish();
  return runFailed_ ? 1 : 0;
}

void FileListRun::UploadLogs() {
  UploadLogFolder(&client_, LogFolder(job_), L"*.*");
}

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

bool FileListRun::Refuse(const std::wstring& message) {
  PostStatus(job_, Text(kTextError));
  client_.ClearResponse();
  Message(message);
  return false;
}

bool FileListRun::HandleRecord(size_t index) {
  FileRecord& record = list_[index];
  // A name that could reach outside the card root is never looked at or written.
  if (!IsSafeRecordName(record)) {
    return Refuse(FormatText(Text(kTextCannotCreateFile), static_cast<int>(index) + 1001));
  }
  const bool current = IsCurrent(record, manifest_, ahead_.get(), index);
  const std::wstring fileName = AfterLastBackslash(RecordPath(record));
  job_.status->SetFileName(fileName);
  if (current) {
    job_.status->step += 1;
    job_.status->fileSize = 0;
    job_.status->filePercent = 0;
    PostProgress(job_);
    PostStatusHandshake(job_);
    return true;
  }
  return FetchRecord(index, fileName);
}

bool FileListRun::FetchRecord(size_t index, const std::wstring& fileName) {
  FileRecord& record = list_[index];
  const int number = static_cast<int>(index);
  if (fileName == kStylesheetName) {
    stylesheetChanged_ = true;
  }
  downloadCount_ += 1;
  const std::wstring path = RecordPath(record);
  job_.status->fileSize = record.size;
  job_.status->filePercent = 0;
  PostStatus(job_, Text(kTextDownloadingFile) + path + L"\r\n ");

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
    Message(Text(kTextDownloadIncomplete1));
    return false;
  }
  if (check == FileAnswer::kWrongLength) {
    Message(Text(kTextDownloadIncomplete2));
    return false;
  }
  PostStatus(job_, FormatText(Text(kTextByteCount), static_cast<long long>(length) - 2));
  if (check == FileAnswer::kNotFramed) {
    return Refuse(Text(kTextDownloadIncomplete3));
  }
  // Only the listed content replaces the card's copy: an answer cut short, padded or swapped
  // would otherwise be installed and recorded as current.
  const uint32_t contentLength = length - kFrameBytes;
  FileDigest digest;
  if (contentLength != record.size || !sink.Finish(&digest) ||
      (record.manifestCheck == 0 && !SameDigest(digest, record.digest))) {
    return Refuse(Text(kTextDownloadNotAsListed));
  }
  if (!CreateParentDirectories(path)) {
    return Refuse(FormatText(Text(kTextCannotCreateFile), number + 1001));
  }
  // Moved into place whole, so no half file is ever left under the record's name; a write the
  // card refuses is reported, never recorded. The digest recorded is that of the bytes written.
  bool committed = false;
  {
    const DigestsAhead::WritePause pause(ahead_.get());
    committed = sink.Written() && file.Commit();
  }
  if (!committed) {
    return Refuse(FormatText(Text(kTextCannotCreateFile), number + 1));
  }
  client_.ClearResponse();
  std::memcpy(record.digest, digest.data(), kDigestBytes);
  job_.status->SetFileName(L"");
  job_.status->fileSize = 0;
  job_.status->filePercent = 0;
  PostProgress(job_);
  job_.status->step += 1;
  PostStatus(job_, Text(kTextOk));
  return true;
}

void FileListRun::Finish() {
  if (runFailed_) {
    Message(Text(kTextUpdateFailed), kMbIconWarning);
    return;
  }
  job_.status->SetFileName(L"");
  PostProgress(job_);
  const int fileControls[] = {IDC_PROGRESS_FILE, IDC_FILE_LABEL};
  ShowControls(job_, fileControls, std::size(fileControls), false);
  if (downloadCount_ == 0) {
    if (job_.batch != 0) {
      return;
    }
    job_.status->AppendLog(L"  * ");
    PostStatus(job_, Text(kTextUpToDate));
    Message(Text(kTextUpToDate), kMbIconInformation);
    return;
  }
  // A manifest the card refuses must not pass for a complete update: the old one stays and
  // the next run judges the files again.
  if (!WriteManifest(list_)) {
    runFailed_ = true;
    Message(Text(kTextUpdateFailed), kMbIconWarning);
    return;
  }
  if (selfUpdatePending_) {
    ws::PostWindowMessage(job_.owner, WM_JOB_RESTART, kRestartPrepareSelfReplacement, 0);
    return;
  }
  if (job_.batch == 0) {
    Message(Text(kTextUpdateComplete), kMbIconInformation);
  }
}

}  // namespace

unsigned UpdateThreadProc(std::unique_ptr<WorkerJob> job) {
  const unsigned result = static_cast<unsigned>(UpdateRun(*job));
  ws::PostWindowMessage(job->owner, WM_JOB_FINISHED, 0, 0);
  if (job->batch != 0) {
    ws::PostWindowMessage(job->owner, WM_JOB_RESTART, kRestartCloseOnly, 0);
  }
  return result;
}

int UpdateRun(WorkerJob& job) {
  WorkerClients clients;
  if (job.serial.empty() || job.password.empty()) {
    Message(Text(kTextNeedCredentials));
    return 1;
  }
  PartialFile::RemoveLeftover();
  ShowControls(job, kProgressControls, std::size(kProgressControls), false);
  job.status->SetStepLabel(Text(kTextFiles));
  job.status->step = 0;
  job.status->ResetLog(Text(kTextConnecting));
  PostStatus(job, L"");

  std::wstring proxy;
  if (FindProxyForServer(&proxy)) {
    clients.main.SetProxy(proxy);
    clients.second.SetProxy(proxy);
  }

  clients.main.AddParam(BuildFileListBody(job));
  clients.main.SetUrl(ServerUrl(L"/script/update.php"));
  // No list is longer than this; a longer answer is judged by its first bytes alone.
  clients.main.SetResponseLimit(static_cast<uint32_t>(kMaxListAnswerBytes));
  const CURLcode code = clients.main.Perform();
  const bool tooLong = clients.main.responseTruncated();
  if (code != CURLE_OK && !tooLong) {
    PostStatus(job, Text(kTextError));
    Message(Text(kTextCannotConnect));
    return 1;
  }
  const uint64_t length = tooLong ? kMaxListAnswerBytes + 1 : clients.main.responseLength();
  if (length < 2) {
    PostStatus(job, Text(kTextError));
    Message(Text(kTextInvalidResponse));
    return 1;
  }
  PostStatus(job, Text(kTextOk));
  std::string answerCopy(clients.main.response(), clients.main.responseLength());
  clients.main.ClearResponse();
  const ListAnswer answer = ClassifyListAnswer(answerCopy.data(), answerCopy.size(), length);

  if (answer.kind == ListAnswerKind::kClientUpdate) {
    answerCopy.clear();
    return RunClientDownload(job, clients.second, answer.url);
  }
  if (answer.kind != ListAnswerKind::kFileList) {
    const AnswerOutcome outcome = OutcomeOf(answer.kind);
    if (outcome.postError) {
      PostStatus(job, Text(kTextError));
    }
    Message(outcome.message, outcome.icon);
    return 1;
  }
  job.status->stepCount = answer.count;
  std::vector<FileRecord> list;
  if (!DecodeFileList(answerCopy.data(), answer.count, &list)) {
    Message(kInternalError1);
    return 1;
  }
  std::string().swap(answerCopy);
  FileListRun run(job, clients.main, std::move(list));
  return run.Run();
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

}  // namespace qrv
