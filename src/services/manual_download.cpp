#include "services/manual_download.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "core/status_channel.h"
#include "core/texts.h"
#include "core/worker_session.h"
#include "platform/dialog_framework.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "transport/http_client.h"
#include "transport/server.h"

namespace qrv {

namespace {

// "PDF AT: " and then the URL, which starts with the scheme AnswerUrlScheme names.
constexpr char kPdfLabel[] = "PDF AT: ";
constexpr size_t kUrlOffset = 8;
constexpr size_t kDefaultNameChars = 99;

void ShowMessage(TextId id) { AfxMessageBox(LookupText(id), kMbOk); }

void FailWithMessage(const WorkerJob& job, TextId message) {
  PostStatus(job, LookupText(kTextError));
  ShowMessage(message);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }

bool IsControl(wchar_t c) { return c < 0x20 || c == 0x7F; }

constexpr std::wstring_view kPdfExtension = L".pdf";

bool EndsWithPdfExtension(const std::wstring& name) {
  if (name.size() < kPdfExtension.size()) return false;
  const std::wstring_view tail = std::wstring_view(name).substr(name.size() - kPdfExtension.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(tail[i]))) != kPdfExtension[i]) return false;
  }
  return true;
}

}  // namespace

std::wstring DefaultManualName(const char* answer, size_t length) {
  if (answer == nullptr || length < 4) return std::wstring();
  // The search starts at the fourth-last byte, so a "/" among the last three is no separator.
  size_t i = length - 4;
  for (;;) {
    if (answer[i] == '/') break;
    if (i == 0) return std::wstring();
    --i;
  }
  const std::wstring raw = Utf8ToWide(std::string_view(answer + i + 1, length - i - 1));
  // Only a bare file name may be proposed: no folder, drive or stream part, no line ends.
  std::wstring name;
  for (wchar_t c : raw) {
    if (IsSeparator(c)) {
      name.clear();
      continue;
    }
    if (IsControl(c)) continue;
    name.push_back(c);
  }
  if (name == L"." || name == L"..") return std::wstring();
  if (name.empty()) return name;
  // The saved file is opened with the shell, so the proposal is always a PDF whatever the
  // server named ("guide.pdf.exe" becomes "guide.pdf.exe.pdf"), and a cut keeps the extension.
  if (EndsWithPdfExtension(name)) name.resize(name.size() - kPdfExtension.size());
  return TruncateUtf16(name, kDefaultNameChars - kPdfExtension.size()) + std::wstring(kPdfExtension);
}

int DownloadUserManual(WorkerJob& job) {
  WorkerSession session(job);
  if (!session.Begin()) return 0;
  HttpClient& main = session.main();
  HttpClient& second = session.second();

  main.AddParam(L"serial=" + HttpClient::EncodeFormValue(job.serial) + L"&pwd=" +
                HttpClient::EncodeFormValue(job.password));
  main.SetUrl(ServerUrl(L"/script/manual.php"));
  if (main.Perform() != CURLE_OK) {
    FailWithMessage(job, kTextCannotConnect);
    return 0;
  }
  // An error page is no answer to the query, however it begins.
  if (HttpClient::IsErrorStatus(main.responseStatus())) {
    FailWithMessage(job, kTextDownloadError);
    return 0;
  }
  const char* answer = main.response();
  const size_t answerLength = main.responseLength();
  if (answer == nullptr || answerLength < 2) {
    FailWithMessage(job, kTextInvalidResponse);
    return 0;
  }
  PostStatus(job, LookupText(kTextOk));
  job.status->SetStepLabel(LookupText(kTextKb));
  // An https server's manual is fetched over https only, so it cannot be swapped on the way.
  const char* scheme = AnswerUrlScheme();
  const size_t schemeBytes = std::strlen(scheme);
  if (answerLength < kUrlOffset + schemeBytes || std::memcmp(answer, kPdfLabel, kUrlOffset) != 0 ||
      std::memcmp(answer + kUrlOffset, scheme, schemeBytes) != 0) {
    ShowMessage(kTextInvalidResponse);
    return 0;
  }
  PostStatus(job, LookupText(kTextDownloadingManual));

  const std::wstring defaultName = DefaultManualName(answer, answerLength);
  const std::string url(answer + kUrlOffset, answerLength - kUrlOffset);
  // An address the client cannot hold is refused here rather than cut short.
  if (url.size() >= HttpClient::kUrlBytes) {
    FailWithMessage(job, kTextDownloadError);
    return 0;
  }
  second.SetProgressCallback(OnTransferProgressKb);
  second.SetProgressData(&job);
  job.status->ShowOverallProgress(job.owner, true);
  second.SetUrlA(url.c_str());
  // An error page must never be saved and opened as the manual.
  if (second.Perform() != CURLE_OK || HttpClient::IsErrorStatus(second.responseStatus())) {
    FailWithMessage(job, kTextDownloadError);
    return 0;
  }

  const size_t pdfLength = second.responseLength();
  std::unique_ptr<char[]> pdf(new (std::nothrow) char[pdfLength + 1]);
  if (!pdf) {
    FailWithMessage(job, kTextMemoryError);
    return 0;
  }
  if (pdfLength > 0) std::memcpy(pdf.get(), second.response(), pdfLength);

  std::wstring path;
  std::wstring fileName;
  // No default extension: a name the user types is saved exactly as typed; only the proposal is
  // made a PDF.
  if (!ws::SaveAsDialog(defaultName, L"PDF Document (*.pdf)|*.pdf||", L"", &path, &fileName)) return 0;

  fs::FilePtr file = fs::OpenFile(path, "wb");
  bool saved = file != nullptr;
  if (saved) {
    const bool written = std::fwrite(pdf.get(), 1, pdfLength, file.get()) == pdfLength;
    const bool closed = fs::CommitAndClose(std::move(file));
    saved = written && closed;
    // A cut-off copy would pass for the manual; take it away.
    if (!saved) fs::DeleteFileAt(path);
  }
  if (!saved) {
    job.status->AppendLog(LookupText(kTextError));
    PostStatus(job, LookupText(kTextManualFailed));
    ShowMessage(kTextCannotSave);
    return 0;
  }
  job.status->AppendLog(LookupText(kTextOk));
  PostStatus(job, LookupText(kTextManualSaved) + fileName);
  proc::ShellOpen(path, L"");
  return 0;
}

unsigned ManualThreadProc(std::unique_ptr<WorkerJob> job) { return RunWorker(*job, DownloadUserManual); }

}  // namespace qrv
