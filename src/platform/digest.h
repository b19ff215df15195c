// MD5 (RFC 1321): OpenSSL libcrypto on posix, CNG on Windows.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qrv {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  bool Ok() const;
  void Update(const void* data, size_t size);
  std::array<uint8_t, 16> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qrv
