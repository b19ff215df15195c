/*
 * Works out the pause before a failed attempt is repeated, and when to give up. NextDelay starts
 * the clock at the first failure and Progressed stops it, adding the time to spentMs_, so separate
 * faults draw on one budget. Time spent in failing attempts counts as well as the pauses.
 */
#include "update/fault_retry.h"

#include <algorithm>
#include <atomic>

#include "platform/process.h"

namespace qrv {

namespace {
std::atomic<unsigned> g_firstDelayMs{RetryTiming{}.firstDelayMs};
std::atomic<unsigned> g_longestDelayMs{RetryTiming{}.longestDelayMs};
std::atomic<unsigned> g_budgetMs{RetryTiming{}.budgetMs};
}  // namespace

void SetRetryTimingForTesting(const RetryTiming& timing) {
  g_firstDelayMs = timing.firstDelayMs;
  g_longestDelayMs = timing.longestDelayMs;
  g_budgetMs = timing.budgetMs;
}

RetryTiming CurrentRetryTiming() { return RetryTiming{g_firstDelayMs, g_longestDelayMs, g_budgetMs}; }

FaultRetry::FaultRetry(const RetryTiming& timing) : timing_(timing), nextDelayMs_(timing.firstDelayMs) {}

bool FaultRetry::NextDelay(unsigned* delayMs) {
  const uint64_t now = proc::TickCount64();
  if (!inFault_) {
    inFault_ = true;
    faultSince_ = now;
  }
  const uint64_t spent = spentMs_ + (now - faultSince_);
  // The coming pause is counted in advance: with 115000 ms spent, a 5000 ms pause reaches the
  // default 120000 and is refused.
  if (spent + nextDelayMs_ >= timing_.budgetMs) {
    return false;
  }
  *delayMs = nextDelayMs_;
  // The defaults give 1000, 2000, 4000, then 5000 ms. The floor of 1 lets a first delay of 0 grow.
  nextDelayMs_ = std::min(std::max(nextDelayMs_, 1u) * 2, timing_.longestDelayMs);
  return true;
}

bool FaultRetry::WaitToRetry() {
  unsigned delayMs = 0;
  if (!NextDelay(&delayMs)) {
    return false;
  }
  proc::SleepMs(delayMs);
  return true;
}

void FaultRetry::Progressed() {
  if (inFault_) {
    spentMs_ += proc::TickCount64() - faultSince_;
    inFault_ = false;
  }
  nextDelayMs_ = timing_.firstDelayMs;
}

}  // namespace qrv
