// MD5 through CNG (BCrypt); the algorithm provider is opened once per process and kept.
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace qrv {

namespace {

// The static's initialiser runs once, even when threads race to it. A failed open is kept too: it
// is not retried, and each Md5 made afterwards reports Ok() as false.
BCRYPT_ALG_HANDLE Md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  return provider;
}

}  // namespace

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Working memory that CNG uses for the hash object. It must stay in place until the hash is
  // destroyed, which holds because the destructor's body runs before the members are released.
  std::vector<UCHAR> object;
  bool finished = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE provider = Md5Provider();
  if (provider == nullptr) return;
  DWORD objectSize = 0;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                        sizeof(objectSize), &written, 0))) {
    return;
  }
  state_->object.resize(objectSize);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, state_->object.data(), objectSize, nullptr, 0, 0))) return;
  state_->hash = hash;
}

Md5::~Md5() = default;

// The constructor sets the handle only after its last step succeeds, so a failure at any point
// shows up here.
bool Md5::Ok() const { return state_->hash != nullptr; }

void Md5::Update(const void* data, size_t size) {
  if (!Ok() || state_->finished) return;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes a 32-bit length.
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::array<uint8_t, 16> Md5::Final() {
  std::array<uint8_t, 16> digest = {};
  // Without a usable hash, or on a second call, the result is sixteen zero bytes; check Ok() to
  // tell failure from a digest.
  if (!Ok() || state_->finished) return digest;
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  state_->finished = true;
  return digest;
}

}  // namespace qrv
