// The record a button handler hands to a worker thread; the worker owns and frees it.
#pragma once
#include <cstdint>
#include <string>
#include "platform/window.h"

constexpr int kModulePathChars = 255;

struct WorkerJob {
  qrv::WindowHandle owner = nullptr;
  std::wstring serial;
  std::wstring password;
  wchar_t modulePath[kModulePathChars] = {};
  int32_t notify = 0;
  int32_t batch = 0;
};
