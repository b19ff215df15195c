// Wrong device passwords from one address, slowed down: each address has a budget of refused
// logins that refills slowly, and an address that has spent it is not heard until it refills.
// Only refusals count, so any number of devices logging in rightly behind one address (a
// workshop's NAT) are never held back; guessing is slowed from the thousand a second a server
// answers to a few a minute.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qrv::server {

struct LoginBudget {
  double burst = 20;          // refusals one address may have at once
  int64_t refillMs = 3000;    // one more refusal allowed after each of these
  size_t addresses = 100000;  // addresses remembered at most
};

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginBudget budget = {}) : budget_(budget) {}

  // 0 when a login from `address` may be tried now; otherwise how long until it may.
  int64_t WaitMs(const std::string& address, int64_t nowMs);
  // A login from `address` was refused.
  void Refused(const std::string& address, int64_t nowMs);

 private:
  struct Bucket {
    double spent = 0;  // refusals not yet refilled
    int64_t atMs = 0;  // when `spent` was last brought up to date
  };
  void Refill(Bucket& bucket, int64_t nowMs) const;

  const LoginBudget budget_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace qrv::server
