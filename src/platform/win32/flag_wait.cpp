// win32 backend: the flag wait on the system's slim lock and condition. The C runtime's
// pthread condition wakes through kernel semaphores, which under Wine cost server round trips
// on every handshake; these wake through an address wait, which does not.
#include "platform/flag_wait.h"

#include <windows.h>

namespace qrv::sync {

namespace {
SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_lowered = CONDITION_VARIABLE_INIT;
}  // namespace

void WaitForLowered(const std::atomic<int32_t>& flag, unsigned pollMs) {
  AcquireSRWLockExclusive(&g_lock);
  while (flag.load() != 0) {
    SleepConditionVariableSRW(&g_lowered, &g_lock, pollMs, 0);
  }
  ReleaseSRWLockExclusive(&g_lock);
}

void LowerFlag(std::atomic<int32_t>& flag) {
  AcquireSRWLockExclusive(&g_lock);
  flag.store(0);
  ReleaseSRWLockExclusive(&g_lock);
  WakeAllConditionVariable(&g_lowered);
}

}  // namespace qrv::sync
