#include "services/manual_download.h"

#include "shell/status_channel.h"

int DownloadUserManual(WorkerJob&) { return 0; }

unsigned ManualThreadProc(WorkerJob* job) {
  const int result = DownloadUserManual(*job);
  qrv::ws::PostWindowMessage(job->owner, WM_JOB_FINISHED, 0, 0);
  delete job;
  return static_cast<unsigned>(result);
}
