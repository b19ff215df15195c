// What every worker does at its start and its end, written once: the credentials check, a fresh
// status log, the PC's proxy on both clients, and WM_JOB_FINISHED once the work is done.
#pragma once
#include <functional>

#include "core/worker_job.h"
#include "transport/http_client.h"

namespace qrv {

class WorkerSession {
 public:
  explicit WorkerSession(WorkerJob& job) : job_(job) {}
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // False, after "Need User ID and Password", when the job lacks a serial number or a password:
  // the worker then ends with nothing else done. Otherwise `beforeLog` runs (what the worker
  // sets up in the window before its log starts), the counter goes to 0, the status box starts
  // afresh with "Connecting to server...", and both clients take the PC's proxy, if it has one.
  [[nodiscard]] bool Begin(const std::function<void()>& beforeLog = {});

  HttpClient& main() { return clients_.main; }
  HttpClient& second() { return clients_.second; }

 private:
  WorkerJob& job_;
  WorkerClients clients_;
};

// A worker thread's entry routine around `body`: the body's result, once WM_JOB_FINISHED has told
// the window that the worker is done.
unsigned RunWorker(WorkerJob& job, int (*body)(WorkerJob&));

}  // namespace qrv
