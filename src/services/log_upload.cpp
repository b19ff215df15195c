// The upload goes through the classic form interface, which newer libcurl headers mark deprecated.
#define CURL_DISABLE_DEPRECATION 1
#include "services/log_upload.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "transport/fault_retry.h"
#include "transport/http_client.h"
#include "transport/server.h"

namespace qrv {

namespace {

constexpr size_t kAnnounceMinUnits = 12;
constexpr size_t kDroppedUnits = 8;

bool FitsUnits(const std::wstring& text) { return Utf16Length(text) <= kLogPathUnits - 1; }

// Drops the first `units` UTF-16 units, never half of a surrogate pair.
std::wstring DropUtf16Units(const std::wstring& text, size_t units) {
  size_t dropped = 0;
  size_t index = 0;
  while (index < text.size() && dropped < units) {
    dropped += Utf16Length(std::wstring_view(text).substr(index, 1));
    ++index;
  }
  return text.substr(index);
}

// One walk of the log tree. Its failure is sticky: once anything failed, later files are still
// offered but nothing more is deleted.
class LogWalk {
 public:
  LogWalk(HttpClient* client, bool failed, FaultRetry* retry) : client_(client), failed_(failed), retry_(retry) {}
  void WalkFolder(const std::wstring& folder, const std::wstring& pattern);
  bool failed() const { return failed_; }

 private:
  // Perform, asked again while a busy server answers 503 and the run's budget lasts.
  CURLcode Perform();
  void AnnounceFolder(const std::wstring& announced);
  bool UploadFile(const std::wstring& name, const std::string& utf8Name);
  void HandleFile(const std::wstring& name);
  void HandleEntries(const std::wstring& pattern);
  bool WalkInside(const std::wstring& folder, const std::wstring& expected, const std::wstring& saved,
                  const std::wstring& pattern);

  HttpClient* client_;
  bool failed_;
  FaultRetry* retry_;
};

CURLcode LogWalk::Perform() {
  for (;;) {
    const CURLcode code = client_->Perform();
    if (retry_ == nullptr || !AnsweredBusy(*client_) || !retry_->WaitToRetry(RetryAfterMs(*client_))) {
      return code;
    }
  }
}

void LogWalk::AnnounceFolder(const std::wstring& announced) {
  HttpClient* client = client_;
  client->ClearParams();
  // Folder names may hold "&", "+" or "%", which would otherwise split or change the field.
  client->AddField(L"dir", announced);
  client->SetUrlA(ServerUrlA("/script/logsetdir.php").c_str());
  // An announcement the server missed shows in the uploads that follow; its own result changes
  // nothing here.
  static_cast<void>(Perform());
}

// True when the exchange completed and the server did not answer with an error status: a
// server that refuses or fails stored nothing, and the card's copy is the only one.
bool LogWalk::UploadFile(const std::wstring& name, const std::string& utf8Name) {
  HttpClient* client = client_;
  for (;;) {
    // The form goes with each request: it is built again for the next attempt.
    client->ClearParams();
    client->AddFormPart("file", CURLFORM_FILE, fs::NativePath(name).c_str());
    client->AddFormPart("name", CURLFORM_COPYCONTENTS, utf8Name.c_str());
    client->SetUrlA(ServerUrlA("/script/logupload.php").c_str());
    const CURLcode code = client->Perform();
    if (retry_ != nullptr && AnsweredBusy(*client) && retry_->WaitToRetry(RetryAfterMs(*client))) {
      continue;
    }
    return code == CURLE_OK && !HttpClient::IsErrorStatus(client->responseStatus());
  }
}

void LogWalk::HandleFile(const std::wstring& name) {
  if (client_ == nullptr) {
    failed_ = true;
    return;
  }
  const std::string utf8Name = WideToUtf8(name);
  if (utf8Name.size() > kLogPathUnits - 1) {
    failed_ = true;
    return;
  }
  if (!UploadFile(name, utf8Name)) {
    failed_ = true;
  }
  if (failed_) {
    return;
  }
  if (!fs::DeleteFileAt(name)) {
    failed_ = true;
  }
}

// A folder name with "*" would cut the announced path short and file its logs elsewhere.
bool HasWildcard(const std::wstring& name) { return name.find(L'*') != std::wstring::npos; }

void LogWalk::HandleEntries(const std::wstring& pattern) {
  std::vector<fs::DirEntry> entries;
  if (!fs::ListDirectory(pattern, &entries)) {
    return;
  }
  for (const fs::DirEntry& entry : entries) {
    if (!entry.isDirectory) {
      HandleFile(entry.name);
      continue;
    }
    if (entry.name == L"." || entry.name == L"..") {
      continue;
    }
    if (HasWildcard(entry.name)) {
      failed_ = true;
      continue;
    }
    WalkFolder(entry.name, pattern);
  }
}

// Walks `folder`'s entries from inside it and goes back to `saved`; false when it was not
// entered, or was left early, so that it must not be removed.
bool LogWalk::WalkInside(const std::wstring& folder, const std::wstring& expected, const std::wstring& saved,
                         const std::wstring& pattern) {
  if (!fs::SetCurrentDir(folder)) {
    return false;
  }
  const fs::CurrentDirGuard back(saved);
  // A link that leads elsewhere (or back up the tree) is not walked: what lies there is not
  // the device's to upload and delete.
  std::wstring here;
  if (!fs::GetCurrentDir(&here) || here != expected) {
    failed_ = true;
    return false;
  }
  std::wstring fullPattern;
  if (!fs::GetFullPath(pattern, &fullPattern)) {
    return false;
  }
  std::wstring announced;
  const LogAnnouncement announcement = AnnouncedLogPath(fullPattern, &announced);
  if (announcement == LogAnnouncement::kTooLong) {
    // Its files cannot be named within the buffers: keep everything for a later run.
    failed_ = true;
    return false;
  }
  if (announcement == LogAnnouncement::kAnnounce && client_ != nullptr) {
    AnnounceFolder(announced);
  }
  HandleEntries(pattern);
  return true;
}

void LogWalk::WalkFolder(const std::wstring& folder, const std::wstring& pattern) {
  std::wstring saved;
  if (!fs::GetCurrentDir(&saved) || !FitsUnits(saved)) {
    return;
  }
  if (folder == L"." || folder == L"..") {
    return;
  }
  std::wstring expected;
  if (!fs::GetFullPath(folder, &expected)) {
    return;
  }
  if (!WalkInside(folder, expected, saved, pattern)) {
    return;
  }
  if (failed_) {
    return;
  }
  if (!fs::RemoveDir(folder)) {
    failed_ = true;
  }
}

}  // namespace

LogAnnouncement AnnouncedLogPath(const std::wstring& fullPattern, std::wstring* announced) {
  announced->clear();
  if (!FitsUnits(fullPattern)) {
    return LogAnnouncement::kTooLong;
  }
  if (Utf16Length(fullPattern) < kAnnounceMinUnits) {
    return LogAnnouncement::kNone;
  }
  std::string bytes = WideToUtf8(fullPattern);
  if (bytes.size() > kLogPathUnits - 1) {
    return LogAnnouncement::kTooLong;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\\') {
      bytes[i] = '/';
      continue;
    }
    if (bytes[i] == '*') {
      bytes.resize(i == 0 ? 0 : i - 1);
      break;
    }
  }
  *announced = DropUtf16Units(Utf8ToWide(bytes), kDroppedUnits);
  return LogAnnouncement::kAnnounce;
}

bool UploadLogFolder(HttpClient* client, const std::wstring& folder, const std::wstring& pattern, bool failed,
                     FaultRetry* retry) {
  LogWalk walk(client, failed, retry);
  walk.WalkFolder(folder, pattern);
  return !walk.failed();
}

}  // namespace qrv
