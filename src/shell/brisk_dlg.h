// The main window: credentials, the status box, the two progress bars and the buttons that
// start a worker (update run or manual download).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "core/credentials.h"
#include "core/status_channel.h"
#include "core/worker_job.h"
#include "platform/dialog_framework.h"

namespace qrv {

// A worker's entry routine; the job is its own.
using WorkerProc = unsigned (*)(std::unique_ptr<WorkerJob>);

class CBriskDlg : public CDialog {
 public:
  CBriskDlg();
  ~CBriskDlg() override;

  void OnStartUpdate();
  void OnDownloadManual();
  intptr_t OnJobFinished(uintptr_t wParam, intptr_t lParam);
  intptr_t OnJobStatus(uintptr_t wParam, intptr_t lParam);
  intptr_t OnJobProgress(uintptr_t wParam, intptr_t lParam);
  intptr_t OnJobRestart(uintptr_t wParam, intptr_t lParam);
  void OnWiFiSettings();
  // A value pass.ini lacks leaves its member as it was; the controls follow when the file opened.
  void ApplyCredentials(const Credentials& credentials);

  IconHandle m_hIcon = nullptr;
  std::wstring m_strStatus;
  std::wstring m_strSerial;
  std::wstring m_strPassword;
  int32_t m_bNotify = 0;
  CProgressCtrl m_progressTotal;
  CProgressCtrl m_progressFile;
  std::wstring m_strStepLabel;
  std::wstring m_strFileLabel;
  CEdit m_editStatus;
  StatusChannel& channel() { return channel_; }
  // How the last update run ended (kRunOtherFailure before one has): the process's exit status
  // when the window was started with "b" or "e".
  RunStatus LastRunStatus() const { return lastRunStatus_; }
  bool m_bFinishReplacement = false;
  bool m_bAutoStart = false;
  bool m_bBatch = false;
  wchar_t m_modulePath[kModulePathChars] = {};

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  bool OnInitDialog() override;
  // Exit and Esc are refused while a worker runs: ending the process then could leave a card
  // file half written.
  void OnOK() override;
  void OnCancel() override;
  bool OnCommand(int id) override;
  bool OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override;
  void OnPaint(bool minimized) override;
  IconHandle OnQueryDragIcon() override { return m_hIcon; }
  // Starts `proc` on its own thread with `job`; false when no thread could be started (the job
  // is then still the caller's).
  virtual bool BeginWorker(WorkerProc proc, std::unique_ptr<WorkerJob> job);
  // The 200 ms a restart waits, with the run's last lines on screen.
  virtual void PauseBeforeRestart();

 private:
  void SetMainWindowTexts();
  std::unique_ptr<WorkerJob> NewJobFromControls();
  void EnableStartControls(bool enabled);
  void StartWorker(WorkerProc proc, std::unique_ptr<WorkerJob> job);
  // The user changed the status box since the window last wrote it.
  bool StatusBoxEdited() const;
  // The worker's texts and numbers are taken at once (the worker waits for that) and shown by
  // RefreshWorkerControls: at once while showing is cheap, else at most every kRefreshInterval,
  // since on some systems appending to a long status box costs many milliseconds.
  void RequestRefresh();
  void RefreshWorkerControls();
  void ShowFileProgress();

  StatusChannel channel_;
  bool workerRunning_ = false;
  RunStatus lastRunStatus_ = kRunOtherFailure;
  // The status box mirrors the channel's log incrementally: m_strStatus equals its first
  // logShown_ characters (of reset generation logGeneration_) while statusMirrorsLog_ holds,
  // and box 1001 shows m_strStatus while statusBoxCurrent_ holds and the user has not edited it.
  size_t logShown_ = 0;
  uint64_t logGeneration_ = 0;
  bool statusMirrorsLog_ = false;
  bool statusBoxCurrent_ = false;

  static constexpr uintptr_t kRefreshTimer = 1;
  static constexpr std::chrono::milliseconds kSlowRefresh{2};
  static constexpr std::chrono::milliseconds kRefreshInterval{100};
  // What the worker handed over that the controls do not show yet: the status box's new tail
  // (or the whole box, when it must be replaced), the overall bar, the file label and bar.
  std::wstring unshownTail_;
  bool statusUnshown_ = false;
  bool statusBoxUnshown_ = false;
  bool progressUnshown_ = false;
  int stepBound_ = 0;
  int stepPos_ = 0;
  bool refreshTimerStarted_ = false;
  std::chrono::steady_clock::time_point lastRefresh_;
  std::chrono::steady_clock::duration lastRefreshCost_{};
};

}  // namespace qrv
