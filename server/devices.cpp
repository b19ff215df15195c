#include "devices.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "names.h"

namespace qrv::server {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr char kScheme[] = "pbkdf2-sha256";

std::string ToHex(const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Accepts lowercase digits only: "a3" becomes 10 * 16 + 3 = 163. Empty input succeeds with no
// bytes, so callers check the size themselves; after a failure the output may hold the bytes
// decoded so far.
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

bool Derive(std::string_view password, const unsigned char* salt, size_t saltLen, int iterations,
            unsigned char* out, size_t outLen) {
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltLen), iterations, EVP_sha256(),
                             static_cast<int>(outLen), out);
  return ok == 1;
}

// Empty parts are kept, so "a$$b" gives three, and the part count shows whether a record has the
// right shape. The views point into the caller's text and must not outlive it.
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
  record << kScheme << '$' << iterations << '$' << ToHex(salt, sizeof salt) << '$'
         << ToHex(hash, sizeof hash);
  return record.str();
}

bool CheckPassword(std::string_view record, std::string_view password) {
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) {
    record.remove_suffix(1);
  }
  std::vector<std::string_view> parts = Split(record, '$');
  if (parts.size() != 4 || parts[0] != kScheme) {
    return false;
  }
  int iterations = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9' || iterations > 100000000) {
      return false;
    }
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1) {
    return false;
  }
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  if (!FromHex(parts[2], &salt) || !FromHex(parts[3], &expected) || salt.empty() ||
      expected.size() != kHashBytes) {
    return false;
  }
  unsigned char actual[kHashBytes];
  if (!Derive(password, salt.data(), salt.size(), iterations, actual, sizeof actual)) {
    return false;
  }
  return CRYPTO_memcmp(actual, expected.data(), kHashBytes) == 0;
}

DeviceStore::DeviceStore(std::filesystem::path root) : dir_(std::move(root) / "devices") {}

bool DeviceStore::Add(std::string_view serial, std::string_view password,
                      std::string* error) const {
  if (!IsValidSerial(serial)) {
    *error = "invalid serial number (allowed: 1 to 32 of A-Z a-z 0-9 _ -)";
    return false;
  }
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    *error = "the password must hold 1 to 1024 bytes";
    return false;
  }
  std::string record = HashPassword(password);
  if (record.empty()) {
    *error = "cannot hash the password";
    return false;
  }
  record += '\n';
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    *error = "cannot create " + dir_.string() + ": " + ec.message();
    return false;
  }
  std::filesystem::path target = dir_ / std::string(serial);
  std::string temp = (dir_ / ("." + std::string(serial) + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a file in " + dir_.string();
    return false;
  }
  ::fchmod(fd, 0600);
  bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    *error = "cannot write " + target.string();
    return false;
  }
  return true;
}

bool DeviceStore::Verify(std::string_view serial, std::string_view password) const {
  if (password.size() > kMaxPasswordBytes) {
    return false;
  }
  std::string record;
  if (IsValidSerial(serial)) {
    std::ifstream in(dir_ / std::string(serial), std::ios::binary);
    std::getline(in, record);
  }
  if (record.empty()) {
    // Same work as a real check, against a record no password can match.
    static const std::string kDecoy = HashPassword("", kPasswordIterations);
    CheckPassword(kDecoy, std::string(password) + "\x01");
    return false;
  }
  return CheckPassword(record, password);
}

bool DeviceStore::Exists(std::string_view serial) const {
  if (!IsValidSerial(serial)) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::is_regular_file(dir_ / std::string(serial), ec);
}

}  // namespace qrv::server
