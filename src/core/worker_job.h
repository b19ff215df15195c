// The record a button handler hands to a worker thread; the worker owns and frees it.
#pragma once
#include <cstdint>
#include <string>
#include "platform/window.h"

namespace qrv {

constexpr int kModulePathChars = 255;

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
