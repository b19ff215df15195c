// How a worker thread keeps the main window informed: the log, labels and counters it shares
// with the window, four private messages, the handshake the worker waits on, and the two
// transfer-progress callbacks. The main window owns one channel; a worker reaches it through
// its job.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include "core/worker_job.h"
#include "platform/window.h"

namespace qrv {

constexpr unsigned WM_JOB_FINISHED = kWmUser + 257;  // 1281
constexpr unsigned WM_JOB_STATUS = kWmUser + 258;    // 1282
constexpr unsigned WM_JOB_RESTART = kWmUser + 259;   // 1283
constexpr unsigned WM_JOB_PROGRESS = kWmUser + 260;  // 1284

// WM_JOB_RESTART's wParam: what the window does before it closes.
enum RestartKind : uintptr_t {
  kRestartCloseOnly = 0,               // a batch run is over
  kRestartStartNewCopy = 1,            // start new_qrv-i.exe with /e, which puts itself in place
  kRestartPrepareSelfReplacement = 2,  // PrepareSelfReplacement first, then as 1
};

class StatusChannel {
 public:
  // Counters the worker sets and the window reads when it handles a post.
  std::atomic<int32_t> step{0};
  std::atomic<int32_t> stepCount{0};
  std::atomic<uint32_t> fileSize{0};
  std::atomic<uint32_t> filePercent{0};
  // Set by the update worker before WM_JOB_FINISHED; -1 after a worker that is no update run.
  std::atomic<int32_t> runStatus{-1};

  // The worker's side. The texts change under the channel's lock; ResetLog starts a new log,
  // which the window replaces rather than extends.
  void ResetLog(const std::wstring& text);
  void AppendLog(const std::wstring& text);
  void SetStepLabel(const std::wstring& label);
  void SetFileName(const std::wstring& name);
  // Posts WM_JOB_STATUS to `owner` and waits until the window took the texts and counters.
  void PostHandshake(WindowHandle owner);
  // Posts WM_JOB_PROGRESS unless one already waits in the window's queue; never waits.
  void PostFileProgress(WindowHandle owner);
  // Between files: no name, size or percentage, and the window told so (without waiting).
  void ResetFileProgress(WindowHandle owner);
  // Shows or hides the window's progress controls: the overall bar with its label, and the
  // current file's bar with its label.
  void ShowOverallProgress(WindowHandle owner, bool visible);
  void ShowFileProgress(WindowHandle owner, bool visible);

  // The window's side. `read` runs under the lock with the log, the number of ResetLog calls so
  // far and the step label.
  template <typename Read>
  void ReadTexts(Read&& read) const {
    std::lock_guard<std::mutex> lock(textLock_);
    read(log_, logGeneration_, stepLabel_);
  }
  std::wstring FileName() const;
  std::wstring Log() const;
  // Lets the worker waiting in PostHandshake go on.
  void ReleaseStatus() { Release(statusBusy_); }
  // Lowered before the numbers are read, so a step the worker makes meanwhile posts again.
  void ReleaseProgress() { Release(progressBusy_); }
  bool StatusPending() const { return statusBusy_.load() != 0; }
  bool ProgressPending() const { return progressBusy_.load() != 0; }

  // Empties the texts and counters (between a test's runs).
  void Reset();

 private:
  void Release(std::atomic<int32_t>& flag);
  void PostAndWait(WindowHandle owner, unsigned message, std::atomic<int32_t>& flag);

  mutable std::mutex textLock_;
  std::wstring log_;
  std::wstring stepLabel_;
  std::wstring fileName_;
  uint64_t logGeneration_ = 0;

  std::atomic<int32_t> statusBusy_{0};
  std::atomic<int32_t> progressBusy_{0};
};

// A worker's shorthand for its job's channel.
inline void PostStatusHandshake(const WorkerJob& job) { job.status->PostHandshake(job.owner); }
inline void PostStatus(const WorkerJob& job, const std::wstring& text) {
  job.status->AppendLog(text);
  job.status->PostHandshake(job.owner);
}

// libcurl progress callbacks; `data` is the WorkerJob whose channel they report to.
int OnTransferProgressKb(void* data, double dltotal, double dlnow, double ultotal, double ulnow);
int OnFileProgress(void* data, double dltotal, double dlnow, double ultotal, double ulnow);

}  // namespace qrv
