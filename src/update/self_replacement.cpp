#include "update/self_replacement.h"

#include <cstdio>
#include <memory>
#include <new>

#include "core/status_channel.h"
#include "platform/dialog_framework.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "transport/http_client.h"
#include "update/partial_file.h"
#include "update/protocol.h"

namespace qrv {

namespace {

constexpr wchar_t kInstalledName[] = L"qrv-i.exe";
constexpr wchar_t kNewCopyName[] = L"new_qrv-i.exe";
constexpr wchar_t kOldCopyName[] = L"old_qrv-i.exe";
constexpr uint64_t kRenameWindowMs = 500;

std::wstring CannotCreateNewCopyText() { return FormatText(LookupText(kTextCannotCreateFile), kNewCopyFileNumber); }

// The shared retry window of both renames; a difference with upper bits set counts as over.
bool WindowOver(uint64_t start) {
  const uint64_t elapsed = proc::TickCount64() - start;
  return (elapsed >> 32) != 0 || elapsed >= kRenameWindowMs;
}

bool RenameWithin(const std::wstring& from, const std::wstring& to, uint64_t start) {
  for (;;) {
    if (fs::RenameFile(from, to)) {
      return true;
    }
    if (WindowOver(start)) {
      return false;
    }
  }
}

}  // namespace

int PrepareSelfReplacement() {
  const std::wstring source = Utf8ToWide(kSelfCopyName);
  const int64_t size = fs::FileSize(source);
  if (size < 0) {
    return -1;
  }
  fs::FilePtr input = fs::OpenFile(source, "rb");
  PartialFile output(kNewCopyName);
  const bool created = output.Create();
  const size_t bytes = static_cast<size_t>(size);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bytes > 0 ? bytes : 1]);
  if (!buffer) {
    AfxMessageBox(LookupText(kTextMemoryError));
    return 1;
  }
  if (!input || !created) {
    AfxMessageBox(CannotCreateNewCopyText());
    return 1;
  }
  // An empty copy is no utility: reading a zero-size item delivers nothing.
  if (bytes == 0 || std::fread(buffer.get(), bytes, 1, input.get()) != 1) {
    return 2;
  }
  if (!output.Write(buffer.get(), bytes) || !output.Commit()) {
    return 3;
  }
  return 0;
}

void FinishSelfReplacement() { FinishSelfReplacementAt(proc::ModulePath()); }

void FinishSelfReplacementAt(const std::wstring& modulePath) {
  if (modulePath.size() < 9) {
    return;
  }
  const size_t slash = modulePath.rfind(L'\\');
  const std::wstring baseName = slash == std::wstring::npos ? modulePath : modulePath.substr(slash + 1);
  if (baseName == kInstalledName) {
    return;
  }
  const uint64_t start = proc::TickCount64();
  if (!RenameWithin(kInstalledName, kOldCopyName, start)) {
    return;
  }
  if (!RenameWithin(baseName, kInstalledName, start)) {
    if (!fs::RenameFile(kOldCopyName, kInstalledName)) {
      // Nobody can start qrv-i.exe now. This running copy is the current, signature-checked
      // program; the old copy is named only when this one's file is gone.
      const std::wstring present = fs::FileSize(baseName) >= 0 ? baseName : std::wstring(kOldCopyName);
      AfxMessageBox(FormatText(LookupText(kTextNotPutInPlace), present), kMbIconWarning);
    }
    return;
  }
  fs::DeleteFileAt(kOldCopyName);
}

bool CheckNewCopyAuthenticity() {
  if (VerifyPublisherSignature(kNewCopyName, BuiltInPublisher())) {
    return true;
  }
  fs::DeleteFileAt(kNewCopyName);
  AfxMessageBox(LookupText(kTextUpdateNotSigned), kMbIconWarning);
  return false;
}

void StartNewCopy() { proc::ShellOpen(kNewCopyName, L"/e"); }

int RunClientDownload(WorkerJob& job, HttpClient& second, const std::string& url) {
  PostStatus(job, LookupText(kTextDownloadingClientUpdate));
  second.SetProgressCallback(&OnTransferProgressKb);
  second.SetProgressData(&job);
  second.SetUrlA(url.c_str());
  second.SetResponseLimit(kMaxClientCopyBytes);
  if (second.Perform() != CURLE_OK || second.responseTruncated()) {
    second.ClearResponse();
    PostStatus(job, LookupText(kTextError));
    AfxMessageBox(LookupText(kTextDownloadError));
    return 1;
  }
  // Written under a temporary name and moved into place whole, so a failed write never leaves
  // a partial copy that a later restart could start.
  PartialFile file(kNewCopyName);
  if (!file.Create() || !file.Write(second.response(), second.responseLength()) || !file.Commit()) {
    second.ClearResponse();
    PostStatus(job, LookupText(kTextError));
    AfxMessageBox(CannotCreateNewCopyText());
    return 1;
  }
  second.ClearResponse();
  PostStatus(job, LookupText(kTextOk));
  ws::PostWindowMessage(job.owner, WM_JOB_RESTART, kRestartStartNewCopy, 0);
  return 0;
}

}  // namespace qrv
