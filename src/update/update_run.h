// The update worker: one whole update of the card.
#pragma once
#include <memory>
#include <string>
#include "core/worker_job.h"

namespace qrv {

// Entry routine of the update worker thread.
// Returns UpdateRun's result, which it also leaves in the job's status channel for the window.
unsigned UpdateThreadProc(std::unique_ptr<WorkerJob> job);
// One whole update; its result is a RunStatus.
int UpdateRun(WorkerJob& job);

}  // namespace qrv
