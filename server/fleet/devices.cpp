#include "fleet/devices.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

#include "common/names.h"

namespace qrv::server {

LoginMemory::LoginMemory() {
  // Without a key of its own the memory stays empty: Remember checks for it.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    key_.fill(0);
  }
}

LoginMemory::~LoginMemory() { OPENSSL_cleanse(key_.data(), key_.size()); }

LoginMemory::Mac LoginMemory::Compute(std::string_view record, std::string_view password) const {
  // The record's length first, so no split of record and password can collide with another.
  std::string message = std::to_string(record.size()) + ":" + std::string(record) + std::string(password);
  Mac mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &length);
  OPENSSL_cleanse(message.data(), message.size());
  return mac;
}

bool LoginMemory::Recalls(const std::string& serial, std::string_view record, std::string_view password) {
  Mac mac = Compute(record, password);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(serial);
  if (it == entries_.end()) {
    return false;
  }
  if (now >= it->second.expires) {
    entries_.erase(it);
    return false;
  }
  return CRYPTO_memcmp(mac.data(), it->second.mac.data(), mac.size()) == 0;
}

void LoginMemory::Remember(const std::string& serial, std::string_view record, std::string_view password) {
  static const std::array<unsigned char, 32> kNoKey{};
  if (key_ == kNoKey) {
    return;
  }
  Mac mac = Compute(record, password);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxEntries && entries_.find(serial) == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= kMaxEntries) {
      return;  // full of fresh logins: this one simply pays PBKDF2 next time
    }
  }
  entries_[serial] = Entry{mac, now + kLifetime};
}

void LoginMemory::Forget(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(serial);
}

std::string WhyNotDeviceSerial(std::string_view serial) {
  if (!IsValidSerial(serial)) {
    return "invalid serial number (allowed: 1 to 9 of A-Z a-z 0-9 _ -)";
  }
  if (serial.size() > kDeviceSerialBytes) {
    return "serial number longer than 9 bytes, the most a device's pass.ini carries";
  }
  return {};
}

std::string WhyNotDevicePassword(std::string_view password) {
  if (password.empty()) {
    return "empty password";
  }
  if (password.size() > kDevicePasswordBytes) {
    return "password longer than 19 bytes, the most a device's pass.ini carries";
  }
  return {};
}

bool DeviceStore::Add(std::string_view serial, std::string_view password, std::string* error) {
  *error = WhyNotDeviceSerial(serial);
  if (error->empty()) {
    *error = WhyNotDevicePassword(password);
  }
  if (!error->empty()) {
    return false;
  }
  if (!store_) {
    *error = "no device store";
    return false;
  }
  DeviceRow row;
  row.serial = std::string(serial);
  row.passwordHash = HashPassword(password);
  if (row.passwordHash.empty()) {
    *error = "cannot hash the password";
    return false;
  }
  row.createdMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  memory_.Forget(row.serial);
  return store_->PutDevice(row, error);
}

Wrote DeviceStore::Remove(std::string_view serial) {
  memory_.Forget(std::string(serial));
  if (!store_) return Wrote::Failure("no device store");
  if (!IsValidSerial(serial)) return Wrote::Nothing();
  return store_->RemoveDevice(std::string(serial));
}

Wrote DeviceStore::SetDisabled(std::string_view serial, bool disabled) {
  memory_.Forget(std::string(serial));
  if (!store_) return Wrote::Failure("no device store");
  if (!IsValidSerial(serial)) return Wrote::Nothing();
  return store_->SetDeviceDisabled(std::string(serial), disabled);
}

LoginCheck DeviceStore::Check(std::string_view serial, std::string_view password, std::string* error) {
  if (password.size() > kMaxPasswordBytes) {
    return LoginCheck::kRefused;
  }
  if (!store_) {
    *error = "no device store";
    return LoginCheck::kUnavailable;
  }
  Found<DeviceRow> device = Found<DeviceRow>::Missing();
  if (IsValidSerial(serial)) {
    device = store_->FindDevice(std::string(serial));
  }
  if (device.failed()) {
    *error = device.error();
    return LoginCheck::kUnavailable;
  }
  // The record is read on every login, so another instance's change or removal counts at once.
  if (device.missing() || device->disabled || !IsPasswordRecord(device->passwordHash)) {
    // Same work as a real check, against a record no password can match.
    static const std::string kDecoy = HashPassword("", kPasswordIterations);
    CheckPassword(kDecoy, std::string(password) + "\x01");
    return LoginCheck::kRefused;
  }
  if (memory_.Recalls(device->serial, device->passwordHash, password)) {
    return LoginCheck::kAccepted;
  }
  if (!CheckPassword(device->passwordHash, password)) {
    return LoginCheck::kRefused;
  }
  memory_.Remember(device->serial, device->passwordHash, password);
  return LoginCheck::kAccepted;
}

Found<bool> DeviceStore::Exists(std::string_view serial) const {
  if (!store_) return Found<bool>::Failure("no device store");
  if (!IsValidSerial(serial)) return Found<bool>::Of(false);
  Found<DeviceRow> device = store_->FindDevice(std::string(serial));
  if (device.failed()) return Found<bool>::Failure(device.error());
  return Found<bool>::Of(device.ok());
}

}  // namespace qrv::server
