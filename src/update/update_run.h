// The update worker: one whole update of the card.
#pragma once
#include <memory>
#include <string>
#include "core/worker_job.h"

namespace qrv {

// Entry routine of the update worker thread. Returns UpdateRun's result.
unsigned UpdateThreadProc(std::unique_ptr<WorkerJob> job);
int UpdateRun(WorkerJob& job);

}  // namespace qrv
