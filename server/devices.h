// The devices a server knows: one file DIR/devices/<serial> holding a salted PBKDF2 hash of the
// device's password, never the password itself.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qrv::server {

constexpr int kPasswordIterations = 100000;
constexpr size_t kMaxPasswordBytes = 1024;

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" for a fresh random 16-byte salt; empty
// when the random source fails.
std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);

// Compares in constant time once the record has been parsed; a malformed record never matches.
bool CheckPassword(std::string_view record, std::string_view password);

class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path root);

  // Adds or replaces the device; on failure `error` says why.
  bool Add(std::string_view serial, std::string_view password, std::string* error) const;
  // False for an unknown or invalid serial, a wrong password or an unreadable record. Spends the
  // same hashing work on an unknown serial so timing does not tell which serials exist.
  bool Verify(std::string_view serial, std::string_view password) const;
  bool Exists(std::string_view serial) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace qrv::server
