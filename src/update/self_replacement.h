// Replacing the running utility with a newer copy, across two processes.
#pragma once
#include <string>

// 0 on success; -1 the Support copy cannot be queried; 1 open/alloc; 2 read; 3 write.
int PrepareSelfReplacement();
// At start-up of a process started with "/e": move this copy into place as "qrv-i.exe".
void FinishSelfReplacement();
// True when "new_qrv-i.exe" carries the publisher's valid signature; otherwise it is deleted,
// the user is told why, and false is returned.
bool CheckNewCopyAuthenticity();
// Starts "new_qrv-i.exe" with "/e".
void StartNewCopy();
