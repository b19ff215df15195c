// The devices a server knows, kept in the store: a salted PBKDF2 hash of each device's password,
// never the password itself.
#pragma once
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/password_record.h"
#include "store/store.h"

namespace qrv::server {

// What a device's pass.ini carries: a longer serial is cut to its first 9 bytes on the device
// (so it logs in as another serial), a longer password is never sent whole.
constexpr size_t kDeviceSerialBytes = 9;
constexpr size_t kDevicePasswordBytes = 19;

// Why a device could never log in with this serial number or password, or empty when it can;
// neither text names the value.
std::string WhyNotDeviceSerial(std::string_view serial);
std::string WhyNotDevicePassword(std::string_view password);

// A recent successful login, remembered without the password so that a burst of logins does not
// pay PBKDF2 again: an HMAC under a key that lives only in this process. Bounded in time and count.
class LoginMemory {
 public:
  static constexpr std::chrono::minutes kLifetime{15};
  static constexpr size_t kMaxEntries = 100000;

  LoginMemory();
  ~LoginMemory();
  // True when `password` last succeeded against this same `record` less than kLifetime ago.
  bool Recalls(const std::string& serial, std::string_view record, std::string_view password);
  void Remember(const std::string& serial, std::string_view record, std::string_view password);
  void Forget(const std::string& serial);

 private:
  using Mac = std::array<unsigned char, 32>;
  struct Entry {
    Mac mac;
    std::chrono::steady_clock::time_point expires;
  };
  Mac Compute(std::string_view record, std::string_view password) const;

  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A login's outcome: only a store that positively knows the serial and password do not match
// refuses; one that cannot tell is unavailable, never a refusal.
enum class LoginCheck { kAccepted, kRefused, kUnavailable };

class DeviceStore {
 public:
  // Without a store every check fails (the server before its store is open).
  explicit DeviceStore(Store* store = nullptr) : store_(store) {}
  void SetStore(Store* store) { store_ = store; }

  // Adds or replaces (and enables) the device; on failure `error` says why.
  bool Add(std::string_view serial, std::string_view password, std::string* error);
  // Nothing when the device is unknown (or the serial invalid). Each ends the device's sessions.
  Wrote Remove(std::string_view serial);
  Wrote SetDisabled(std::string_view serial, bool disabled);
  // Refused for an unknown, disabled or invalid serial, a wrong password or an unusable record;
  // unavailable, with the reason in `error`, when the store cannot be read. Spends the same hashing
  // work when refusing the serial so timing does not tell which serials exist.
  LoginCheck Check(std::string_view serial, std::string_view password, std::string* error);
  Found<bool> Exists(std::string_view serial) const;

 private:
  Store* store_;
  LoginMemory memory_;
};

}  // namespace qrv::server
