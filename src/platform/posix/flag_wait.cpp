// posix backend: the flag wait on the C++ library's lock and condition (futexes underneath).
#include "platform/flag_wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qrv::sync {

namespace {
std::mutex g_lock;
std::condition_variable g_lowered;
}  // namespace

void WaitForLowered(const std::atomic<int32_t>& flag, unsigned pollMs) {
  std::unique_lock<std::mutex> lock(g_lock);
  while (flag.load() != 0) {
    g_lowered.wait_for(lock, std::chrono::milliseconds(pollMs));
  }
}

void LowerFlag(std::atomic<int32_t>& flag) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    flag.store(0);
  }
  g_lowered.notify_all();
}

}  // namespace qrv::sync
