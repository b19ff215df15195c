// Replacing the running utility with a newer copy, across two processes.
#pragma once
#include <cstdint>
#include <string>
#include "core/texts.h"
#include "core/worker_job.h"

namespace qrv {

class HttpClient;

// The number kTextCannotCreateFile carries where no list index names the file ("new_qrv-i.exe").
constexpr int kNewCopyFileNumber = 0;
// A client-update answer longer than this (a build setting) is a failed download: a server
// streaming without end must not grow the process without bound.
constexpr uint32_t kMaxClientCopyBytes = QRV_MAX_CLIENT_BYTES;

// 0 on success; -1 the Support copy cannot be queried; 1 open/alloc; 2 read; 3 write.
int PrepareSelfReplacement();
// At start-up of a process started with "/e": move this copy into place as "qrv-i.exe".
void FinishSelfReplacement();
// The same for a running executable at `modulePath` (Windows form).
void FinishSelfReplacementAt(const std::wstring& modulePath);
// True when "new_qrv-i.exe" carries the publisher's valid signature; otherwise it is deleted,
// the user is told why, and false is returned.
bool CheckNewCopyAuthenticity();
// Starts "new_qrv-i.exe" with "/e".
void StartNewCopy();
// The update run's answer to a client-update announcement: fetches `url` on the second client
// into "new_qrv-i.exe" and asks the window to restart into it. 0 when the copy is on the card.
int RunClientDownload(WorkerJob& job, HttpClient& second, const std::string& url);

}  // namespace qrv
