// How long a run keeps trying a request whose transfer broke, stalled or could not connect, or
// that a busy server (or its proxy) answered with 503: again and again with a growing pause,
// until the run has spent its budget on faults. A link lost for a minute costs that minute, not
// the update.
#pragma once

#include <cstdint>

namespace qrv {

class HttpClient;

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
  // A server that asked for `askedMs` (Retry-After) gets at least that, or nothing when that
  // does not fit the budget: asking sooner would only be refused again.
  [[nodiscard]] bool NextDelay(unsigned* delayMs, unsigned askedMs = 0);
  // NextDelay, and the pause waited.
  [[nodiscard]] bool WaitToRetry(unsigned askedMs = 0);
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

// A 503 from the server or from the proxy on the way (over http its answer, over https its
// answer to CONNECT): the request is worth asking again after a pause.
[[nodiscard]] bool AnsweredBusy(const HttpClient& client);
// The pause the busy answer asks for (Retry-After, in seconds or as a date), in milliseconds; 0
// when it names none. A pause longer than any budget comes back as UINT32_MAX.
[[nodiscard]] unsigned RetryAfterMs(const HttpClient& client);

}  // namespace qrv
