// Bytes as lowercase hex digits: digests, salts and tokens in the store, the log and file names.
#pragma once
#include <cstddef>
#include <string>

namespace qrv::server {

inline std::string ToHex(const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace qrv::server
