// Download user manual: the worker that fetches, saves and opens the device's PDF manual.
#pragma once
#include "shell/worker_job.h"

unsigned ManualThreadProc(WorkerJob* job);
int DownloadUserManual(WorkerJob& job);
