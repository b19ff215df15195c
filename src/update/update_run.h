// The update worker: one whole update of the card.
#pragma once
#include <string>
#include "shell/worker_job.h"

// Entry routine of the update worker thread; owns and frees `job`. Returns UpdateRun's result.
unsigned UpdateThreadProc(WorkerJob* job);
int UpdateRun(WorkerJob& job);
// Creates every folder before each backslash of `path`; false on a failure other than "exists".
bool CreateParentDirectories(const std::wstring& path);
