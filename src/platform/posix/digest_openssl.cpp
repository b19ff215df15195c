// posix backend: MD5 through OpenSSL libcrypto's EVP interface.
#include <openssl/evp.h>

#include "platform/digest.h"

namespace qrv {

// `ok` is sticky: after one failed step it stays false, and later calls do nothing.
struct Md5::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) return;
  state_->ok = EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, so a failed allocation needs no check here.
Md5::~Md5() { EVP_MD_CTX_free(state_->context); }

bool Md5::Ok() const { return state_->ok; }

void Md5::Update(const void* data, size_t size) {
  if (!state_->ok || size == 0) return;
  state_->ok = EVP_DigestUpdate(state_->context, data, size) == 1;
}

// After a failure the digest may be all zeros, so Ok() must be asked after this call, not just
// before it.
std::array<uint8_t, 16> Md5::Final() {
  std::array<uint8_t, 16> digest{};
  if (!state_->ok) return digest;
  unsigned int length = 0;
  state_->ok = EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 && length == digest.size();
  return digest;
}

}  // namespace qrv
