/*
 * Drives the main window: it starts one worker at a time and shows what that worker reports. A
 * start handler copies the controls into a WorkerJob, locks the start controls and hands the job
 * to a thread. The worker reports through channel_ and window messages, whose handlers only
 * collect what is new and ask for a refresh. RefreshWorkerControls then writes it to the controls,
 * at once or from a timer when painting is slow. workerRunning_ blocks a second start and closing
 * until OnJobFinished clears it.
 */
#include "shell/brisk_dlg.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/credentials.h"
#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "resources/resource.h"
#include "services/manual_download.h"
#include "update/self_replacement.h"
#include "update/update_run.h"
#include "wifi/wifi_settings_dlg.h"

namespace qrv {

namespace {

constexpr wchar_t kProductName[] = L"QRV-i";
constexpr wchar_t kProductVersion[] = L"3.4.0";
constexpr unsigned kRestartDelayMs = 200;

// The closing entry with number 0 names no control, so new rows go above it.
const ControlText kMainWindowTexts[] = {
    {IDC_EXIT, kTextExit},
    {IDC_START_UPDATE, kTextStartUpdate},
    {IDC_STATUS_LABEL, kTextStatus},
    {IDC_SERIAL_LABEL, kTextSerialNumber},
    {IDC_PASSWORD_LABEL, kTextPassword},
    {IDC_NOTIFY, kTextReceiveUpdateNews},
    {IDC_DOWNLOAD_MANUAL, kTextDownloadManual},
    {IDC_WIFI_SETTINGS, kTextWiFiSettings},
    {0, kTextNone},
};

// Every control that can start a worker, and Exit.
const int kStartControls[] = {IDC_START_UPDATE, IDC_SERIAL, IDC_PASSWORD, IDC_NOTIFY, IDC_EXIT, IDC_DOWNLOAD_MANUAL};

const int kHiddenAtStart[] = {IDC_WIFI_SETTINGS, IDC_PROGRESS_TOTAL, IDC_STEP_LABEL, IDC_PROGRESS_FILE, IDC_FILE_LABEL};

// The path cut to 254 UTF-16 units so that it and its terminator fit the 255-unit field.
void StoreModulePath(wchar_t (&target)[kModulePathChars]) {
  const std::wstring path = TruncateUtf16(proc::ModulePath(), kModulePathChars - 1);
  // Clearing the whole field first supplies the terminator: a path of 20 characters is followed by
  // 235 zeros.
  std::fill(std::begin(target), std::end(target), L'\0');
  std::copy(path.begin(), path.end(), target);
}

}  // namespace

CBriskDlg::CBriskDlg() : CDialog(IDD_MAIN), m_hIcon(ws::LoadAppIcon()) {}

CBriskDlg::~CBriskDlg() = default;

void CBriskDlg::DoDataExchange(CDataExchange* dx) {
  // The status box is written only when it does not already show m_strStatus: status posts
  // extend it by their new tail, and a long log must not be resent on every refresh. A box the
  // user edited no longer shows it.
  if (dx->Saving()) {
    std::wstring shown;
    DDX_Text(dx, IDC_STATUS, shown);
    if (shown != m_strStatus) {
      m_strStatus = shown;
      // The member now holds the user's text, so appending a log tail to it would mix the two.
      // Clearing this flag makes the next OnJobStatus take the whole log instead.
      statusMirrorsLog_ = false;
    }
    statusBoxCurrent_ = true;
  } else if (!statusBoxCurrent_ || StatusBoxEdited()) {
    DDX_Text(dx, IDC_STATUS, m_strStatus);
    statusBoxCurrent_ = true;
  }
  DDX_Text(dx, IDC_SERIAL, m_strSerial);
  DDX_Text(dx, IDC_PASSWORD, m_strPassword);
  DDX_Check(dx, IDC_NOTIFY, m_bNotify);
  DDX_Control(dx, IDC_PROGRESS_TOTAL, m_progressTotal);
  DDX_Control(dx, IDC_PROGRESS_FILE, m_progressFile);
  DDX_Text(dx, IDC_STEP_LABEL, m_strStepLabel);
  DDX_Text(dx, IDC_FILE_LABEL, m_strFileLabel);
  DDX_Control(dx, IDC_STATUS, m_editStatus);
}

bool CBriskDlg::StatusBoxEdited() const { return ws::IsItemTextModified(GetSafeHwnd(), IDC_STATUS); }

// A file that was not read changes nothing, and a value absent from it leaves its own field as it
// was.
void CBriskDlg::ApplyCredentials(const Credentials& credentials) {
  if (!credentials.fileRead) return;
  if (credentials.serial) m_strSerial = *credentials.serial;
  if (credentials.password) m_strPassword = *credentials.password;
  UpdateData(false);
}

// The order counts: the module path and the credentials must be in place before the automatic
// start, since the job copies both, and a pending self-replacement is finished before a new run
// begins. False tells the framework that the focus has already been set here.
bool CBriskDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const WindowHandle window = GetSafeHwnd();
  ws::SetIcon(window, m_hIcon, true);
  ws::SetIcon(window, m_hIcon, false);
  ApplyCredentials(ReadCredentialsFile());
  StoreModulePath(m_modulePath);
  ws::SetFocusItem(window, IDC_START_UPDATE);
  SetMainWindowTexts();
  m_bNotify = 1;
  UpdateData(false);
  for (int id : kHiddenAtStart) ws::ShowItem(window, id, false);
  if (m_bFinishReplacement) FinishSelfReplacement();
  if (m_bAutoStart) OnStartUpdate();
  return false;
}

void CBriskDlg::SetMainWindowTexts() {
  ws::SetTitle(GetSafeHwnd(), FormatText(LookupText(kTextTitle), kProductName, kProductVersion));
  SetControlTexts(GetSafeHwnd(), kMainWindowTexts);
}

// Exit has number 1, the standard IDOK, and OnCommand does not claim it, so the button ends up
// here. Refusing while a worker runs keeps the window and channel_ alive, which the job refers to
// by pointer.
void CBriskDlg::OnOK() {
  if (workerRunning_) return;
  CDialog::OnOK();
}

void CBriskDlg::OnCancel() {
  if (workerRunning_) return;
  CDialog::OnCancel();
}

bool CBriskDlg::OnCommand(int id) {
  if (id == IDC_START_UPDATE) {
    OnStartUpdate();
    return true;
  }
  if (id == IDC_DOWNLOAD_MANUAL) {
    OnDownloadManual();
    return true;
  }
  if (id == IDC_WIFI_SETTINGS) {
    OnWiFiSettings();
    return true;
  }
  return false;
}

// `result` is written only when the message is handled; on false the caller must not rely on it.
bool CBriskDlg::OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
  if (message == WM_JOB_FINISHED) {
    *result = OnJobFinished(wParam, lParam);
    return true;
  }
  if (message == WM_JOB_STATUS) {
    *result = OnJobStatus(wParam, lParam);
    return true;
  }
  if (message == WM_JOB_PROGRESS) {
    *result = OnJobProgress(wParam, lParam);
    return true;
  }
  if (message == WM_JOB_RESTART) {
    *result = OnJobRestart(wParam, lParam);
    return true;
  }
  if (message == kWmTimer && wParam == kRefreshTimer) {
    refreshTimerStarted_ = false;
    RefreshWorkerControls();
    *result = 0;
    return true;
  }
  return false;
}

void CBriskDlg::OnPaint(bool minimized) {
  if (minimized) {
    ws::PaintIconCentered(GetSafeHwnd(), m_hIcon);
    return;
  }
  CDialog::OnPaint(minimized);
}

std::unique_ptr<WorkerJob> CBriskDlg::NewJobFromControls() {
  // Collected log text must reach the box before UpdateData(true) reads the box back. Otherwise
  // the older shown text would differ from m_strStatus, replace it and be taken for a user's edit.
  if (refreshTimerStarted_) RefreshWorkerControls();
  auto job = std::make_unique<WorkerJob>();
  UpdateData(true);
  job->owner = GetSafeHwnd();
  job->status = &channel_;
  job->serial = m_strSerial;
  job->password = m_strPassword;
  job->notify = m_bNotify;
  job->batch = m_bBatch ? 1 : 0;
  std::copy(std::begin(m_modulePath), std::end(m_modulePath), job->modulePath);
  return job;
}

void CBriskDlg::EnableStartControls(bool enabled) {
  for (int id : kStartControls) ws::EnableItem(GetSafeHwnd(), id, enabled);
}

bool CBriskDlg::BeginWorker(WorkerProc proc, std::unique_ptr<WorkerJob> job) {
  // A thread body must be copyable; the job still goes to exactly one worker.
  auto handed = std::make_shared<std::unique_ptr<WorkerJob>>(std::move(job));
  return AfxBeginThread([proc, handed] { proc(std::move(*handed)); });
}

void CBriskDlg::StartWorker(WorkerProc proc, std::unique_ptr<WorkerJob> job) {
  EnableStartControls(false);
  workerRunning_ = true;
  if (BeginWorker(proc, std::move(job))) return;
  // Nothing would ever enable the controls again, so the window goes back to Idle and says so.
  workerRunning_ = false;
  EnableStartControls(true);
  AfxMessageBox(LookupText(kTextWorkerNotStarted), kMbIconWarning);
}

void CBriskDlg::OnStartUpdate() {
  if (workerRunning_) return;
  std::unique_ptr<WorkerJob> job = NewJobFromControls();
  // Cleared only after the job is built, because NewJobFromControls reads the old label back from
  // the window. The empty text appears with the next UpdateData(false).
  m_strFileLabel.clear();
  // Range first: a position set inside the old range would be clamped to its low end.
  m_progressFile.SetRange(0, 100);
  m_progressFile.SetPos(0);
  StartWorker(UpdateThreadProc, std::move(job));
}

void CBriskDlg::OnDownloadManual() {
  if (workerRunning_) return;
  std::unique_ptr<WorkerJob> job = NewJobFromControls();
  m_strStepLabel.clear();
  m_progressTotal.SetRange(0, 100);
  m_progressTotal.SetPos(0);
  StartWorker(ManualThreadProc, std::move(job));
}

intptr_t CBriskDlg::OnJobFinished(uintptr_t, intptr_t) {
  // The run's last lines are shown before the controls that start another come back.
  if (refreshTimerStarted_) RefreshWorkerControls();
  workerRunning_ = false;
  // The exchange takes the status once and leaves -1 behind, so a later job that reports none
  // cannot pick up this one. A negative value keeps the previous lastRunStatus_.
  const int32_t status = channel_.runStatus.exchange(-1);
  if (status >= 0) lastRunStatus_ = static_cast<RunStatus>(status);
  EnableStartControls(true);
  return 0;
}

// Moves only the new end of the log into the members. With 80 characters taken and a log of 100,
// 20 go to both unshownTail_ and m_strStatus. If the log reaches 130 before a refresh, the tail
// grows from 20 to 50 and only the part from tailStart, 30 characters, is added to m_strStatus.
intptr_t CBriskDlg::OnJobStatus(uintptr_t, intptr_t) {
  bool replace = StatusBoxEdited();
  channel_.ReadTexts([&](const std::wstring& log, uint64_t generation, const std::wstring& stepLabel) {
    m_strStepLabel = FormatText(L"%d/%d %s", channel_.step.load(), channel_.stepCount.load(), stepLabel);
    // A tail is valid only if the member still equals the earlier part of the same log. An edited
    // or outdated box, a new generation or a log shorter than before calls for the full text.
    replace =
        replace || !statusBoxCurrent_ || !statusMirrorsLog_ || logGeneration_ != generation || log.size() < logShown_;
    if (replace) {
      m_strStatus = log;
      unshownTail_.clear();
    } else {
      const size_t tailStart = unshownTail_.size();
      unshownTail_.append(log, logShown_, std::wstring::npos);
      m_strStatus.append(unshownTail_, tailStart, std::wstring::npos);
    }
    logShown_ = log.size();
    logGeneration_ = generation;
    statusMirrorsLog_ = true;
  });
  stepBound_ = channel_.stepCount.load() & 0xFFFF;
  stepPos_ = channel_.step.load();
  channel_.ReleaseStatus();
  statusUnshown_ = true;
  // Once a full rewrite is due it stays due until the refresh; a later post that only adds a tail
  // must not cancel it.
  statusBoxUnshown_ = statusBoxUnshown_ || replace;
  RequestRefresh();
  return 0;
}

// No figures are stored here. ShowFileProgress reads the channel at refresh time, so several posts
// before one refresh show just the latest state.
intptr_t CBriskDlg::OnJobProgress(uintptr_t, intptr_t) {
  channel_.ReleaseProgress();
  progressUnshown_ = true;
  RequestRefresh();
  return 0;
}

// Limits how much time painting takes. While the last refresh was quick, or the interval has
// passed, it paints now; otherwise one timer covers all posts until it fires, and further calls
// return at once.
void CBriskDlg::RequestRefresh() {
  if (refreshTimerStarted_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto sinceLast = now - lastRefresh_;
  if (lastRefreshCost_ < kSlowRefresh || sinceLast >= kRefreshInterval) {
    RefreshWorkerControls();
    return;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval - sinceLast);
  // The cast drops fractions, so 30.7 ms left becomes 30; the added 1 makes it 31 and keeps the
  // timer from being set too short.
  ws::StartTimer(GetSafeHwnd(), kRefreshTimer, static_cast<unsigned>(wait.count()) + 1);
  refreshTimerStarted_ = true;
}

void CBriskDlg::RefreshWorkerControls() {
  if (refreshTimerStarted_) {
    ws::StopTimer(GetSafeHwnd(), kRefreshTimer);
    refreshTimerStarted_ = false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (statusUnshown_) {
    statusUnshown_ = false;
    m_progressTotal.SetRange(1, stepBound_);
    m_progressTotal.SetPos(stepPos_);
    // An edit made since the post also forces the full text, since a tail would land behind the
    // user's changes.
    if (statusBoxUnshown_ || StatusBoxEdited()) {
      ws::SetItemText(GetSafeHwnd(), IDC_STATUS, m_strStatus);
    } else if (!unshownTail_.empty()) {
      ws::AppendItemText(GetSafeHwnd(), IDC_STATUS, unshownTail_);
    }
    statusBoxUnshown_ = false;
    unshownTail_.clear();
    // Must precede UpdateData(false): DoDataExchange would otherwise send the whole log again
    // right after the tail was appended.
    statusBoxCurrent_ = true;
    UpdateData(false);
    m_editStatus.CaretToEnd();
  }
  if (progressUnshown_) {
    progressUnshown_ = false;
    ShowFileProgress();
  }
  lastRefresh_ = std::chrono::steady_clock::now();
  // RequestRefresh reads this cost to choose between painting at once and waiting.
  lastRefreshCost_ = lastRefresh_ - start;
}

void CBriskDlg::ShowFileProgress() {
  const uint32_t size = channel_.fileSize.load();
  const std::wstring name = channel_.FileName();
  // With no size known, only the name is shown and the bar is emptied. The other branch writes
  // just the label and the bar, so frequent progress posts do not rewrite the remaining controls.
  if (size == 0) {
    m_strFileLabel = FormatText(L"%s", name);
    m_progressFile.SetPos(0);
    UpdateData(false);
    m_editStatus.CaretToEnd();
    return;
  }
  const uint32_t percent = channel_.filePercent.load();
  m_strFileLabel =
      FormatText(L"%s - %lu%% (%lu B)", name, static_cast<unsigned long>(percent), static_cast<unsigned long>(size));
  ws::SetItemText(GetSafeHwnd(), IDC_FILE_LABEL, m_strFileLabel);
  // Small files end above 100 % (the answer carries two framing bytes); the bar stays full.
  m_progressFile.SetPos(static_cast<int>(std::min<uint32_t>(percent, 100)));
}

// Runs on the window's thread in a fixed order: prepare if asked, show the last output, pause,
// check the new copy, start it, close. kRestartCloseOnly skips the check and the start. A failed
// preparation or check returns before EndDialog, so the window stays open and the run counts as
// failed.
intptr_t CBriskDlg::OnJobRestart(uintptr_t wParam, intptr_t) {
  // A hand-over that stops here leaves the card as a failed update would.
  if (wParam == kRestartPrepareSelfReplacement && PrepareSelfReplacement() != 0) {
    lastRunStatus_ = kRunUpdateFailed;
    return 0;
  }
  // The pause keeps this thread from painting: what the run showed last, a refresh still batched
  // among it, is painted first.
  if (refreshTimerStarted_) RefreshWorkerControls();
  ws::Redraw(GetSafeHwnd());
  PauseBeforeRestart();
  if (wParam != kRestartCloseOnly) {
    // Checked directly before the start, after the pause, so a copy that does not pass is never
    // launched from here.
    if (!CheckNewCopyAuthenticity()) {
      lastRunStatus_ = kRunUpdateFailed;
      return 0;
    }
    StartNewCopy();
  }
  EndDialog(0);
  return 0;
}

void CBriskDlg::PauseBeforeRestart() { proc::SleepMs(kRestartDelayMs); }

void CBriskDlg::OnWiFiSettings() {
  std::string serial = WideToLatin1(m_strSerial);
  // Latin-1 uses one byte per character, so cutting after the conversion cannot split one.
  if (serial.size() > kWiFiSerialChars) serial.resize(kWiFiSerialChars);
  CWiFiSettingsDlg dialog(serial);
  dialog.DoModal(GetSafeHwnd());
}

}  // namespace qrv
