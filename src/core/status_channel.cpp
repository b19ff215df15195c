#include "core/status_channel.h"

#include "platform/flag_wait.h"
#include "resources/resource.h"

#include <cmath>
#include <limits>

namespace qrv {

namespace {

// A double-to-integer conversion out of range is undefined; byte counts beyond it saturate.
int32_t ToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

uint32_t ToUint32(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

void StatusChannel::ResetLog(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(textLock_);
  log_ = text;
  ++logGeneration_;
}

void StatusChannel::AppendLog(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(textLock_);
  log_ += text;
}

void StatusChannel::SetStepLabel(const std::wstring& label) {
  std::lock_guard<std::mutex> lock(textLock_);
  stepLabel_ = label;
}

void StatusChannel::SetFileName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(textLock_);
  fileName_ = name;
}

std::wstring StatusChannel::FileName() const {
  std::lock_guard<std::mutex> lock(textLock_);
  return fileName_;
}

std::wstring StatusChannel::Log() const {
  std::lock_guard<std::mutex> lock(textLock_);
  return log_;
}

void StatusChannel::ResetFileProgress(WindowHandle owner) {
  SetFileName(L"");
  fileSize = 0;
  filePercent = 0;
  PostFileProgress(owner);
}

void StatusChannel::ShowOverallProgress(WindowHandle owner, bool visible) {
  ws::ShowItem(owner, IDC_PROGRESS_TOTAL, visible);
  ws::ShowItem(owner, IDC_STEP_LABEL, visible);
}

void StatusChannel::ShowFileProgress(WindowHandle owner, bool visible) {
  ws::ShowItem(owner, IDC_PROGRESS_FILE, visible);
  ws::ShowItem(owner, IDC_FILE_LABEL, visible);
}

void StatusChannel::Reset() {
  {
    std::lock_guard<std::mutex> lock(textLock_);
    log_.clear();
    stepLabel_.clear();
    fileName_.clear();
    ++logGeneration_;
  }
  step = 0;
  stepCount = 0;
  fileSize = 0;
  filePercent = 0;
  runStatus = -1;
  statusBusy_ = 0;
  progressBusy_ = 0;
}

void StatusChannel::Release(std::atomic<int32_t>& flag) { sync::LowerFlag(flag); }

// Raises `flag`, posts, and sleeps until the window lowers it: a spinning worker would take a
// core from the window it waits for. A post that does not reach the window (it is gone) would
// never be answered, so the wait is skipped then. The flag is looked at every millisecond as
// well, so a window that lowers it without Release is still heard.
void StatusChannel::PostAndWait(WindowHandle owner, unsigned message, std::atomic<int32_t>& flag) {
  flag.store(1);
  if (!ws::PostWindowMessage(owner, message, 0, 0)) {
    flag.store(0);
    return;
  }
  sync::WaitForLowered(flag, 1);
}

void StatusChannel::PostHandshake(WindowHandle owner) { PostAndWait(owner, WM_JOB_STATUS, statusBusy_); }

void StatusChannel::PostFileProgress(WindowHandle owner) {
  // At most one progress post waits in the window's queue, and the worker does not wait for it:
  // the window shows the newest numbers when it gets there, and a large file's hundred steps
  // cost the transfer nothing.
  if (progressBusy_.exchange(1) != 0) return;
  if (!ws::PostWindowMessage(owner, WM_JOB_PROGRESS, 0, 0)) progressBusy_.store(0);
}

int OnTransferProgressKb(void* data, double dltotal, double dlnow, double, double) {
  const WorkerJob* job = static_cast<const WorkerJob*>(data);
  if (job == nullptr) return 0;
  job->status->stepCount.store(ToInt32(dltotal) / 1024);
  job->status->step.store(ToInt32(dlnow) / 1024);
  ws::PostWindowMessage(job->owner, WM_JOB_STATUS, 0, 0);
  return 0;
}

int OnFileProgress(void* data, double, double dlnow, double, double) {
  const WorkerJob* job = static_cast<const WorkerJob*>(data);
  if (job == nullptr) return 0;
  StatusChannel& channel = *job->status;
  const uint32_t size = channel.fileSize.load();
  uint32_t percent = 0;
  if (size == 0) {
    // No percentage can be formed and the window shows only the name: one post per file,
    // marked by a full percentage until the run resets it for the next file.
    if (channel.filePercent.load() != 0) return 0;
    percent = 100;
  } else {
    percent = ToUint32(dlnow / static_cast<double>(size) * 100.0);
    if (percent <= channel.filePercent.load()) return 0;
  }
  channel.filePercent.store(percent);
  channel.PostFileProgress(job->owner);
  return 0;
}

}  // namespace qrv
