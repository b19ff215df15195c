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

namespace {

constexpr wchar_t kInstalledName[] = L"qrv-i.exe";
constexpr wchar_t kNewCopyName[] = L"new_qrv-i.exe";
constexpr wchar_t kOldCopyName[] = L"old_qrv-i.exe";
constexpr uint64_t kRenameWindowMs = 500;

std::wstring CannotCreateNewCopyText() {
  return qrv::FormatText(LookupText(kTextCannotCreateFile), kNewCopyFileNumber);
}

// The shared retry window of both renames; a difference with upper bits set counts as over.
bool WindowOver(uint64_t start) {
  const uint64_t elapsed = qrv::proc::TickCount64() - start;
  return (elapsed >> 32) != 0 || elapsed >= kRenameWindowMs;
}

bool RenameWithin(const std::wstring& from, const std::wstring& to, uint64_t start) {
  for (;;) {
    if (qrv::fs::RenameFile(from, to)) {
      return true;
    }
    if (WindowOver(start)) {
      return false;
    }
  }
}

}  // namespace

int PrepareSelfReplacement() {
  const std::wstring source = qrv::Utf8ToWide(kSelfCopyName);
  const int64_t size = qrv::fs::FileSize(source);
  if (size < 0) {
    return -1;
  }
  qrv::fs::FilePtr input = qrv::fs::OpenFile(source, "rb");
  PartialFile output(kNewCopyName);
  const bool created = output.Create();
  const size_t bytes = static_cast<size_t>(size);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bytes > 0 ? bytes : 1]);
  if (!buffer) {
    qrv::AfxMessageBox(LookupText(kTextMemoryError));
    return 1;
  }
  if (!input || !created) {
    qrv::AfxMessageBox(CannotCreateNewCopyText());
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

void FinishSelfReplacement() { FinishSelfReplacementAt(qrv::proc::ModulePath()); }

void FinishSelfReplacementAt(const std::wstring& modulePath) {
  if (modulePath.size() < 9) {
    return;
  }
  const size_t slash = modulePath.rfind(L'\\');
  const std::wstring baseName = slash == std::wstring::npos ? modulePath : modulePath.substr(slash + 1);
  if (baseName == kInstalledName) {
    return;
  }
  const uint64_t start = qrv::proc::TickCount64();
  if (!RenameWithin(kInstalledName, kOldCopyName, start)) {
    return;
  }
  if (!RenameWithin(baseName, kInstalledName, start)) {
    if (!qrv::fs::RenameFile(kOldCopyName, kInstalledName)) {
      // Nobody can start qrv-i.exe now. This running copy is the current, signature-checked
      // program; the old copy is named only when this one's file is gone.
      const std::wstring present = qrv::fs::FileSize(baseName) >= 0 ? baseName : std::wstring(kOldCopyName);
      qrv::AfxMessageBox(qrv::FormatText(LookupText(kTextNotPutInPlace), present), qrv::kMbIconWarning);
    }
    return;
  }
  qrv::fs::DeleteFileAt(kOldCopyName);
}

bool CheckNewCopyAuthenticity() {
  if (qrv::VerifyPublisherSignature(kNewCopyName, qrv::BuiltInPublisher())) {
    return true;
  }
  qrv::fs::DeleteFileAt(kNewCopyName);
  qrv::AfxMessageBox(LookupText(kTextUpdateNotSigned), qrv::kMbIconWarning);
  return false;
}

void StartNewCopy() { qrv::proc::ShellOpen(kNewCopyName, L"/e"); }

int RunClientDownload(WorkerJob& job, HttpClient& second, const std::string& url) {
  PostStatus(job, LookupText(kTextDownloadingClientUpdate));
  second.SetProgressCallback(&OnTransferProgressKb);
  second.SetProgressData(&job);
  second.SetUrlA(url.c_str());
  second.SetResponseLimit(kMaxClientCopyBytes);
  if (second.Perform() != CURLE_OK || second.responseTruncated()) {
    second.ClearResponse();
    PostStatus(job, LookupText(kTextError));
    qrv::AfxMessageBox(LookupText(kTextDownloadError));
    return 1;
  }
  // Written under a temporary name and moved into place whole, so a failed write never leaves
  // a partial copy that a later restart could start.
  PartialFile file(kNewCopyName);
  if (!file.Create() || !file.Write(second.response(), second.responseLength()) || !file.Commit()) {
    second.ClearResponse();
    PostStatus(job, LookupText(kTextError));
    qrv::AfxMessageBox(CannotCreateNewCopyText());
    return 1;
  }
  second.ClearResponse();
  PostStatus(job, LookupText(kTextOk));
  qrv::ws::PostWindowMessage(job.owner, WM_JOB_RESTART, kRestartStartNewCopy, 0);
  return 0;
}
