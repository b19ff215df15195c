// What every harness shares: a check that stays on in release builds, and a card folder for the
// parsers that read their bytes from the card.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// assert() is compiled out in the regression build; a broken property must still abort there.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qrv::fuzz {

// The bytes copied to end exactly where an unreadable page begins, so a read past them faults
// also in the regression build, which has no AddressSanitizer.
class GuardedBytes {
 public:
  GuardedBytes(const uint8_t* data, size_t size);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const char* data() const { return bytes_; }

 private:
  char* mapping_ = nullptr;
  size_t mapped_ = 0;
  const char* bytes_ = nullptr;
};

// Makes a fresh folder the current directory and card root, once per process.
void EnterScratchCard();
// Replaces the card file `relative` ("wifi/x.dat") with the given bytes; aborts when it cannot.
void WriteCardFile(const std::string& relative, const uint8_t* data, size_t size);

}  // namespace qrv::fuzz
