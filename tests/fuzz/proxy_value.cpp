// The registry's "WinHttpSettings" binary value, through the portable reader behind the
// platform's proxy sources and the choice of one entry from its text. Byte 0 picks the WOW64
// view, the rest is the value.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/proxy.h"

using namespace qrv;

namespace {

class ValueOnly : public qrv::ProxySources {
 public:
  ValueOnly(bool wow64, std::vector<unsigned char> value) : wow64_(wow64), value_(std::move(value)) {}
  std::optional<qrv::IeProxyConfig> IeSettings() override { return std::nullopt; }
  std::optional<std::wstring> ProxyForUrl(const std::wstring&, const qrv::AutoProxyRequest&) override {
    return std::nullopt;
  }
  std::optional<std::wstring> DefaultProxy() override { return std::nullopt; }
  bool IsWow64() override { return wow64_; }
  std::optional<std::vector<unsigned char>> WinHttpSettingsValue(bool wow64) override {
    FUZZ_CHECK(wow64 == wow64_);
    return value_;
  }

 private:
  bool wow64_;
  std::vector<unsigned char> value_;
};

uint32_t Word(const std::vector<unsigned char>& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool wow64 = (data[0] & 1) != 0;
  const std::vector<unsigned char> value(data + 1, data + size);
  ValueOnly sources(wow64, value);

  // Exactly the 1024 characters callers give, so a write past them is caught.
  const auto buffer = std::make_unique<wchar_t[]>(1024);
  std::fill_n(buffer.get(), 1024, L'#');
  const bool found = ReadWinHttpSettingsProxy(sources, buffer.get());
  if (found) {
    FUZZ_CHECK(value.size() >= 20 && Word(value, 0) == (wow64 ? 40u : 24u) && Word(value, 4) == 0);
    FUZZ_CHECK((Word(value, 8) & 2) != 0);
    const uint32_t length = Word(value, 12);
    FUZZ_CHECK(length <= 1023 && 16 + static_cast<size_t>(length) <= value.size());
    FUZZ_CHECK(buffer[length] == L'\0');
    for (uint32_t i = 0; i < length; ++i) FUZZ_CHECK(buffer[i] == static_cast<wchar_t>(value[16 + i]));
  }

  // The whole discovery with no other source: the value alone decides, through the entry its
  // text holds for the (http) server.
  std::wstring proxy = L"unchanged";
  const bool any = FindProxyForServer(sources, &proxy);
  const std::wstring entry = found ? ProxyEntryForScheme(buffer.get(), L"http") : std::wstring();
  FUZZ_CHECK(any == !entry.empty());
  FUZZ_CHECK(proxy == (any ? entry : L"unchanged"));
  // An entry is a piece of the text, never made up.
  if (any) FUZZ_CHECK(std::wstring(buffer.get()).find(entry) != std::wstring::npos);
  return 0;
}
