// pass.ini as the card holds it, read through the same text-mode stream the program opens.
#include <string>

#include "core/credentials.h"
#include "fuzz_support.h"
#include "platform/files.h"

using namespace qrv;

namespace {

const wchar_t kUntouched[] = L"\x2603untouched";

bool HasLoneSurrogate(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<unsigned long>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || static_cast<unsigned long>(text[i + 1]) < 0xDC00 ||
          static_cast<unsigned long>(text[i + 1]) > 0xDFFF) {
        return true;
      }
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Code units as Windows counts them: one per BMP character, two above.
size_t Utf16Units(const std::wstring& text) {
  size_t units = 0;
  for (wchar_t c : text) units += static_cast<unsigned long>(c) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrv::fuzz::EnterScratchCard();
  qrv::fuzz::WriteCardFile("pass.ini", data, size);
  qrv::fs::FilePtr file = qrv::fs::OpenFile(L"pass.ini", "r");
  FUZZ_CHECK(file != nullptr);
  const Credentials read = ReadCredentials(file.get());
  const std::wstring serial = read.serial.value_or(kUntouched);
  const std::wstring password = read.password.value_or(kUntouched);

  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is the serial's exactly when the file starts with its prefix.
  FUZZ_CHECK((serial != kUntouched) == (text.rfind("serial=", 0) == 0));
  if (serial != kUntouched) {
    FUZZ_CHECK(Utf16Units(serial) <= 9 && !HasLoneSurrogate(serial));
  }
  if (password != kUntouched) {
    FUZZ_CHECK(Utf16Units(password) <= 19 && !HasLoneSurrogate(password));
    FUZZ_CHECK(password.find(L'\n') == std::wstring::npos);
  }
  return 0;
}
