#include "shell/status_channel.h"

#include <cmath>
#include <limits>
#include <chrono>
#include <condition_variable>

std::wstring g_statusLog;
std::wstring g_stepLabel;
std::atomic<int32_t> g_step{0};
std::atomic<int32_t> g_stepCount{0};
std::atomic<int32_t> g_statusBusy{0};
std::wstring g_fileName;
std::atomic<uint32_t> g_fileSize{0};
std::atomic<uint32_t> g_filePercent{0};
std::atomic<int32_t> g_progressBusy{0};

std::mutex g_statusTextLock;
uint64_t g_statusLogGeneration = 0;

namespace {

std::mutex g_handshakeLock;
std::condition_variable g_handshakeDone;

// Raises `flag`, posts, and sleeps until the window lowers it: a spinning worker would take a
// core from the window it waits for. A post that does not reach the window (it is gone) would
// never be answered, so the wait is skipped then. The flag is looked at every millisecond as
// well, so a window that lowers it without ReleaseHandshake is still heard.
void PostAndWait(const WorkerJob& job, unsigned message, std::atomic<int32_t>& flag) {
  flag.store(1);
  if (!qrv::ws::PostWindowMessage(job.owner, message, 0, 0)) {
    flag.store(0);
    return;
  }
  std::unique_lock<std::mutex> lock(g_handshakeLock);
  while (flag.load() != 0) {
    g_handshakeDone.wait_for(lock, std::chrono::milliseconds(1));
  }
}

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

void ResetStatusLog(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_statusTextLock);
  g_statusLog = text;
  ++g_statusLogGeneration;
}

void AppendStatusLog(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_statusTextLock);
  g_statusLog += text;
}

void ReleaseHandshake(std::atomic<int32_t>& flag) {
  {
    std::lock_guard<std::mutex> lock(g_handshakeLock);
    flag.store(0);
  }
  g_handshakeDone.notify_all();
}

void PostStatusHandshake(const WorkerJob& job) { PostAndWait(job, WM_JOB_STATUS, g_statusBusy); }

void PostStatus(const WorkerJob& job, const std::wstring& text) {
  AppendStatusLog(text);
  PostStatusHandshake(job);
}

int OnTransferProgressKb(void* data, double dltotal, double dlnow, double, double) {
  const WorkerJob* job = static_cast<const WorkerJob*>(data);
  if (job == nullptr) return 0;
  g_stepCount.store(ToInt32(dltotal) / 1024);
  g_step.store(ToInt32(dlnow) / 1024);
  qrv::ws::PostWindowMessage(job->owner, WM_JOB_STATUS, 0, 0);
  return 0;
}

int OnFileProgress(void* data, double, double dlnow, double, double) {
  const WorkerJob* job = static_cast<const WorkerJob*>(data);
  if (job == nullptr) return 0;
  const uint32_t size = g_fileSize.load();
  uint32_t percent = 0;
  if (size == 0) {
    // No percentage can be formed and the window shows only the name: one post per file,
    // marked by a full percentage until the run resets it for the next file.
    if (g_filePercent.load() != 0) return 0;
    percent = 100;
  } else {
    percent = ToUint32(dlnow / static_cast<double>(size) * 100.0);
    if (percent <= g_filePercent.load()) return 0;
  }
  g_filePercent.store(percent);
  // At most one progress post waits in the window's queue, and the worker does not wait for it:
  // the window shows the newest numbers when it gets there, and a large file's hundred steps
  // cost the transfer nothing.
  if (g_progressBusy.exchange(1) != 0) return 0;
  if (!qrv::ws::PostWindowMessage(job->owner, WM_JOB_PROGRESS, 0, 0)) g_progressBusy.store(0);
  return 0;
}
