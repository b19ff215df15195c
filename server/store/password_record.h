// Passwords as the store keeps them, for the devices and the console's operator alike: never the
// password, a salted PBKDF2-HMAC-SHA-256 record of it.
#pragma once
#include <cstddef>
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

// A record CheckPassword can use: the scheme, 1 to 100000000 iterations, a salt, a 32-byte hash.
bool IsPasswordRecord(std::string_view record);

}  // namespace qrv::server
