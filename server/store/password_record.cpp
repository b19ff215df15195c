// A device's or the operator's password as the store keeps it: a salted PBKDF2 hash record.
#include "store/password_record.h"

// The low-level SHA-256 calls let PBKDF2 reuse the keyed HMAC states (see Derive).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "common/hex.h"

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

}  // namespace qrv::server
