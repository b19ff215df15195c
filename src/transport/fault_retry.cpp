#include "transport/fault_retry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <limits>
#include <string>

#include <curl/curl.h>

#include "platform/process.h"
#include "transport/http_client.h"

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

bool FaultRetry::NextDelay(unsigned* delayMs, unsigned askedMs) {
  const uint64_t now = proc::TickCount64();
  if (!inFault_) {
    inFault_ = true;
    faultSince_ = now;
  }
  const uint64_t spent = spentMs_ + (now - faultSince_);
  const uint64_t delay = std::max(nextDelayMs_, askedMs);
  if (spent + delay >= timing_.budgetMs) {
    return false;
  }
  *delayMs = static_cast<unsigned>(delay);
  nextDelayMs_ = std::min(std::max(nextDelayMs_, 1u) * 2, timing_.longestDelayMs);
  return true;
}

bool FaultRetry::WaitToRetry(unsigned askedMs) {
  unsigned delayMs = 0;
  if (!NextDelay(&delayMs, askedMs)) {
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

namespace {
constexpr long kServiceUnavailable = 503;
}  // namespace

bool AnsweredBusy(const HttpClient& client) {
  return client.responseStatus() == kServiceUnavailable || client.proxyConnectStatus() == kServiceUnavailable;
}

unsigned RetryAfterMs(const HttpClient& client) {
  const std::string value = client.ResponseHeader("Retry-After");
  if (value.empty()) {
    return 0;
  }
  constexpr uint64_t kLongest = std::numeric_limits<unsigned>::max();
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    if (value.size() > 9) {
      return static_cast<unsigned>(kLongest);
    }
    return static_cast<unsigned>(std::min<uint64_t>(std::stoull(value) * 1000, kLongest));
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) {
    return 0;
  }
  const time_t now = std::time(nullptr);
  if (when <= now) {
    return 0;
  }
  return static_cast<unsigned>(std::min<uint64_t>(static_cast<uint64_t>(when - now) * 1000, kLongest));
}

}  // namespace qrv
