// How a worker thread keeps the main window informed: shared variables, four private messages,
// a status handshake the worker waits on, and the two transfer-progress callbacks.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include "platform/window.h"
#include "shell/worker_job.h"

constexpr unsigned WM_JOB_FINISHED = qrv::kWmUser + 257;  // 1281
constexpr unsigned WM_JOB_STATUS = qrv::kWmUser + 258;    // 1282
constexpr unsigned WM_JOB_RESTART = qrv::kWmUser + 259;   // 1283
constexpr unsigned WM_JOB_PROGRESS = qrv::kWmUser + 260;  // 1284

extern std::wstring g_statusLog;
extern std::wstring g_stepLabel;
extern std::atomic<int32_t> g_step;
extern std::atomic<int32_t> g_stepCount;
extern std::atomic<int32_t> g_statusBusy;
extern std::wstring g_fileName;
extern std::atomic<uint32_t> g_fileSize;
extern std::atomic<uint32_t> g_filePercent;
// A file-progress post is waiting in the window's queue; the window lowers it when it gets there.
extern std::atomic<int32_t> g_progressBusy;

// Held by the window while it copies the shared strings and by the worker while it changes them.
extern std::mutex g_statusTextLock;
// Counts ResetStatusLog calls (under the lock), so the window knows when what its status box
// shows is no longer the start of g_statusLog and must be replaced rather than extended.
extern uint64_t g_statusLogGeneration;

// Replaces / extends the status log under the lock (the worker side's only way to change it;
// an assignment to g_statusLog that bypasses ResetStatusLog is not seen as a new log).
void ResetStatusLog(const std::wstring& text);
void AppendStatusLog(const std::wstring& text);
// The window's side of a handshake: lowers `flag` and wakes the worker waiting on it.
void ReleaseHandshake(std::atomic<int32_t>& flag);
// Steps 2-4 of PostStatus alone: show new counters and wait until the window took them.
void PostStatusHandshake(const WorkerJob& job);
void PostStatus(const WorkerJob& job, const std::wstring& text);

int OnTransferProgressKb(void* data, double dltotal, double dlnow, double ultotal, double ulnow);
int OnFileProgress(void* data, double dltotal, double dlnow, double ultotal, double ulnow);
