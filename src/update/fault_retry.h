// How long a run keeps trying a file whose transfer broke, stalled or could not connect: again
// and again with a growing pause, resuming from what arrived, until the run has spent its budget
// on faults. A link lost for a minute costs that minute, not the update.
#pragma once

#include <cstdint>

namespace qrv {

struct RetryTiming {
  unsigned firstDelayMs = 1000;
  // Short enough that a link back is used within seconds; the budget bounds the attempts.
  unsigned longestDelayMs = 5000;
  // The run's time in faults: from each fault until an attempt moves bytes again.
  unsigned budgetMs = 120000;
};

// Tests shorten the pauses and the budget (0: no retry at all); the program keeps the defaults.
void SetRetryTimingForTesting(const RetryTiming& timing);
RetryTiming CurrentRetryTiming();

// One per run, shared by every download of it.
class FaultRetry {
 public:
  FaultRetry() : FaultRetry(CurrentRetryTiming()) {}
  explicit FaultRetry(const RetryTiming& timing);

  // After a failed attempt: the pause before the next one, or false when the budget is spent.
  [[nodiscard]] bool NextDelay(unsigned* delayMs);
  // NextDelay, and the pause waited.
  [[nodiscard]] bool WaitToRetry();
  // An attempt moved bytes or completed: the fault, if any, is over, and the next one starts
  // again from the first pause.
  void Progressed();

 private:
  RetryTiming timing_;
  unsigned nextDelayMs_;
  uint64_t spentMs_ = 0;
  bool inFault_ = false;
  uint64_t faultSince_ = 0;
};

}  // namespace qrv
