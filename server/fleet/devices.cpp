#include "fleet/devices.h"

// The low-level SHA-256 calls let PBKDF2 reuse the keyed HMAC states (see Derive).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/hex.h"
#include "common/names.h"

namespace qrv::server {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr char kScheme[] = "pbkdf2-sha256";

bool FromHex(std::string_view hex, std::vector<unsigned char>* out) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = hex[i + j];
      int digit = -1;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      }
      if (digit < 0) {
        return false;
      }
      value = value * 16 + digit;
    }
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// PBKDF2-HMAC-SHA-256 for one output block. OpenSSL's generic loop sets up the HMAC afresh for
// every iteration; copying the two keyed states instead does the same hashing at twice the speed,
// which is what lets a bulk import finish in minutes.
bool Derive(std::string_view password, const unsigned char* salt, size_t saltLen, int iterations, unsigned char* out,
            size_t outLen) {
  if (outLen > SHA256_DIGEST_LENGTH) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                             iterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
  }
  unsigned char key[SHA256_CBLOCK] = {};
  if (password.size() > SHA256_CBLOCK) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer, ctx;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);

  static const unsigned char kBlockOne[4] = {0, 0, 0, 1};
  unsigned char u[SHA256_DIGEST_LENGTH];
  unsigned char t[SHA256_DIGEST_LENGTH];
  ctx = inner;
  SHA256_Update(&ctx, salt, saltLen);
  SHA256_Update(&ctx, kBlockOne, sizeof kBlockOne);
  SHA256_Final(u, &ctx);
  ctx = outer;
  SHA256_Update(&ctx, u, sizeof u);
  SHA256_Final(u, &ctx);
  std::memcpy(t, u, sizeof t);
  for (int i = 1; i < iterations; ++i) {
    ctx = inner;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
    for (size_t j = 0; j < sizeof t; ++j) t[j] ^= u[j];
  }
  std::memcpy(out, t, outLen);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t pos = text.find(sep);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    return {};
  }
  unsigned char hash[kHashBytes];
  if (!Derive(password, salt, sizeof salt, iterations, hash, sizeof hash)) {
    return {};
  }
  std::ostringstream record;
  record << kScheme << '$' << iterations << '$' << ToHex(salt, sizeof salt) << '$' << ToHex(hash, sizeof hash);
  return record.str();
}

namespace {

struct Record {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

bool ParseRecord(std::string_view record, Record* parsed) {
  std::vector<std::string_view> parts = Split(record, '$');
  if (parts.size() != 4 || parts[0] != kScheme || parts[1].empty()) {
    return false;
  }
  int iterations = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9' || iterations > 10000000) {
      return false;
    }
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1 || iterations > 100000000) {
    return false;
  }
  parsed->iterations = iterations;
  return FromHex(parts[2], &parsed->salt) && FromHex(parts[3], &parsed->hash) && !parsed->salt.empty() &&
         parsed->salt.size() <= 1024 && parsed->hash.size() == kHashBytes;
}

}  // namespace

bool IsPasswordRecord(std::string_view record) {
  Record parsed;
  return ParseRecord(record, &parsed);
}

bool CheckPassword(std::string_view record, std::string_view password) {
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
    record.remove_suffix(1);
  }
  Record parsed;
  if (!ParseRecord(record, &parsed)) {
    return false;
  }
  unsigned char actual[kHashBytes];
  if (!Derive(password, parsed.salt.data(), parsed.salt.size(), parsed.iterations, actual, sizeof actual)) {
    return false;
  }
  return CRYPTO_memcmp(actual, parsed.hash.data(), kHashBytes) == 0;
}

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

bool DeviceStore::Add(std::string_view serial, std::string_view password, std::string* error) {
  if (!IsValidSerial(serial)) {
    *error = "invalid serial number (allowed: 1 to 32 of A-Z a-z 0-9 _ -)";
    return false;
  }
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    *error = "the password must hold 1 to 1024 bytes";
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

bool DeviceStore::Remove(std::string_view serial) {
  memory_.Forget(std::string(serial));
  return store_ && IsValidSerial(serial) && store_->RemoveDevice(std::string(serial));
}

bool DeviceStore::SetDisabled(std::string_view serial, bool disabled) {
  memory_.Forget(std::string(serial));
  return store_ && IsValidSerial(serial) && store_->SetDeviceDisabled(std::string(serial), disabled);
}

bool DeviceStore::Verify(std::string_view serial, std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return false;
  }
  std::optional<DeviceRow> device;
  if (store_ && IsValidSerial(serial)) {
    device = store_->FindDevice(std::string(serial));
  }
  // The record is read on every login, so another instance's change or removal counts at once.
  if (!device || device->disabled || !IsPasswordRecord(device->passwordHash)) {
    // Same work as a real check, against a record no password can match.
    static const std::string kDecoy = HashPassword("", kPasswordIterations);
    CheckPassword(kDecoy, std::string(password) + "\x01");
    return false;
  }
  if (memory_.Recalls(device->serial, device->passwordHash, password)) {
    return true;
  }
  if (!CheckPassword(device->passwordHash, password)) {
    return false;
  }
  memory_.Remember(device->serial, device->passwordHash, password);
  return true;
}

bool DeviceStore::Exists(std::string_view serial) const {
  return store_ && IsValidSerial(serial) && store_->FindDevice(std::string(serial)).has_value();
}

}  // namespace qrv::server
