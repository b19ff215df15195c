// Download user manual: the worker that fetches, saves and opens the device's PDF manual.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include "core/worker_job.h"

namespace qrv {

unsigned ManualThreadProc(std::unique_ptr<WorkerJob> job);
int DownloadUserManual(WorkerJob& job);

// The Save As dialog's proposal from the manual script's answer: the text after the "/" found
// searching backwards from the answer's fourth-last byte, reduced to a bare file name (no
// folder, drive or control characters), ending in ".pdf" (appended when it does not) and cut to
// 99 UTF-16 units with the extension kept. Empty when none is found.
std::wstring DefaultManualName(const char* answer, size_t length);

}  // namespace qrv
