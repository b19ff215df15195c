/*
 * Brackets a worker's run: Begin turns away a job without credentials before it touches the log or
 * the clients, and RunWorker posts WM_JOB_FINISHED once the body has returned, whatever its
 * result.
 */
#include "core/worker_session.h"

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "transport/proxy.h"

namespace qrv {

bool WorkerSession::Begin(const std::function<void()>& beforeLog) {
  if (job_.serial.empty() || job_.password.empty()) {
    AfxMessageBox(LookupText(kTextNeedCredentials), kMbOk);
    return false;
  }
  if (beforeLog) beforeLog();
  job_.status->step = 0;
  job_.status->ResetLog(LookupText(kTextConnecting));
  // The empty text adds nothing; the call is made for its handshake, which holds the worker until
  // the window took the zeroed step and the new log.
  PostStatus(job_, L"");
  std::wstring proxy;
  if (FindProxyForServer(&proxy)) {
    clients_.main.SetProxy(proxy);
    clients_.second.SetProxy(proxy);
  }
  return true;
}

unsigned RunWorker(WorkerJob& job, int (*body)(WorkerJob&)) {
  const unsigned result = static_cast<unsigned>(body(job));
  ws::PostWindowMessage(job.owner, WM_JOB_FINISHED, 0, 0);
  return result;
}

}  // namespace qrv
