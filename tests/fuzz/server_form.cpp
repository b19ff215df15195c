// The reference server's form bodies, cookie header and URL path escaping. Thin on purpose: only
// our own functions, whatever HTTP library hands them the bytes.
#include <string>
#include <string_view>

#include "common/form.h"
#include "fuzz_support.h"

using namespace qrv::server;

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = PercentDecode(input);
  FUZZ_CHECK(decoded.size() <= input.size());

  size_t fields = 1;
  for (char c : input) fields += c == '&';
  const auto form = ParseForm(input);
  FUZZ_CHECK(form.size() <= fields);
  for (const auto& [name, value] : form) {
    FUZZ_CHECK(name.size() + value.size() <= input.size());
  }

  const std::string cookie = CookieValue(input, "session");
  FUZZ_CHECK(input.find(cookie) != std::string_view::npos);
  FUZZ_CHECK(cookie.find(';') == std::string::npos);
  if (!cookie.empty()) {
    FUZZ_CHECK(cookie.front() != ' ' && cookie.front() != '\t' && cookie.back() != ' ' && cookie.back() != '\t');
  }

  // An escaped name is plain URL text and decodes back to the bytes it came from.
  const std::string encoded = PercentEncodePathSegment(input);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && IsUpperHex(encoded[i + 1]) && IsUpperHex(encoded[i + 2]));
      i += 2;
      continue;
    }
    FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '~' || c == '-');
  }
  FUZZ_CHECK(PercentDecode(encoded) == input);
  return 0;
}
