#include "update/update_run.h"

unsigned UpdateThreadProc(WorkerJob* job) {
  delete job;
  return 0;
}

int UpdateRun(WorkerJob&) { return 0; }

bool CreateParentDirectories(const std::wstring&) { return false; }
