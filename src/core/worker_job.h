// The record a button handler hands to a worker thread; the worker owns and frees it.
#pragma once
#include <cstdint>
#include <string>
#include "platform/window.h"

namespace qrv {

constexpr int kModulePathChars = 255;

// How an update run ended, and so how a run started with "b" or "e" ends the process: a script
// must tell a failed update from a good one. The values are the program's documented exit status.
enum RunStatus : int32_t {
  kRunComplete = 0,       // the card is complete, or was already current
  kRunOtherFailure = 1,   // no credentials, an answer the run cannot use, no memory, no run at all
  kRunCannotConnect = 2,  // the server could not be reached
  kRunLoginRefused = 3,   // the server refused the serial number or password
  kRunUpdateFailed = 4,   // a file, the manifest or a new copy of the utility could not be had
  kRunHandedOver = 5,     // a new copy of the utility was started to finish the update
};

class StatusChannel;

struct WorkerJob {
  WindowHandle owner = nullptr;
  // The owner's channel; it outlives every worker the owner starts.
  StatusChannel* status = nullptr;
  std::wstring serial;
  std::wstring password;
  wchar_t modulePath[kModulePathChars] = {};
  int32_t notify = 0;
  int32_t batch = 0;
};

}  // namespace qrv
