/*
 * Looks for a proxy by trying one source after another and stopping at the first that yields a
 * non-empty text: the IE settings, the default proxy, the stored WinHTTP value and, for a server
 * without TLS, the upper-case HTTP_PROXY variable. A source that fails and one that yields empty
 * text count the same, so the search simply moves on. Everything is read through a ProxySources
 * object; the overloads without one pass in the platform's own.
 */
#include "transport/proxy.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/server.h"

namespace qrv {

namespace {

constexpr size_t kSettingsMinBytes = 20;
constexpr size_t kProxyTextOffset = 16;
constexpr uint32_t kHeaderNative = 24;
constexpr uint32_t kHeaderWow64 = 40;
constexpr uint32_t kFlagFixedProxy = 2;
constexpr uint32_t kMaxProxyChars = 1023;

// Reads four bytes, lowest first: 18 00 00 00 in hex gives 24. The caller must make sure that
// offset + 3 lies inside the vector. Each byte is widened before its shift, so a high top byte
// never lands in the sign bit of an int.
uint32_t WordAt(const std::vector<unsigned char>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// WinHTTP is asked about the server itself: its scheme and host (with any port), then "/".
std::wstring ServerRootUrl() {
  const std::wstring& base = ServerBaseUrl();
  const size_t scheme = base.find(L"://");
  const size_t hostStart = scheme == std::wstring::npos ? 0 : scheme + 3;
  const size_t hostEnd = base.find(L'/', hostStart);
  return base.substr(0, hostEnd) + L"/";
}

// What the user's IE settings lead to: their fixed proxy, else what automatic configuration
// names for the server; empty when neither gives one.
std::wstring CandidateFromIe(ProxySources& sources, const IeProxyConfig& ie) {
  if (ie.proxy.has_value() && !ie.proxy->empty()) {
    return *ie.proxy;
  }
  const bool hasConfigUrl = ie.autoConfigUrl.has_value() && !ie.autoConfigUrl->empty();
  if (!ie.autoDetect && !hasConfigUrl) {
    return std::wstring();
  }
  AutoProxyRequest request;
  request.useAutoDetect = ie.autoDetect;
  if (!ie.autoDetect) {
    // With auto-detection off, the early return above has already ruled out a missing or empty
    // URL, so the optional holds a value here.
    request.configUrl = *ie.autoConfigUrl;
  }
  const std::optional<std::wstring> found = sources.ProxyForUrl(ServerRootUrl(), request);
  if (!found.has_value()) {
    return std::wstring();
  }
  return *found;
}

}  // namespace

bool FindProxyForServer(std::wstring* proxy) { return FindProxyForServer(PlatformProxySources(), proxy); }

// On false, *proxy keeps what it held before.
bool FindProxyForServer(ProxySources& sources, std::wstring* proxy) {
  std::wstring candidate;
  const std::optional<IeProxyConfig> ie = sources.IeSettings();
  if (ie.has_value()) {
    candidate = CandidateFromIe(sources, *ie);
  }
  if (candidate.empty()) {
    const std::optional<std::wstring> fallback = sources.DefaultProxy();
    if (fallback.has_value()) {
      candidate = *fallback;
    }
  }
  if (candidate.empty()) {
    std::vector<wchar_t> buffer(kMaxProxyChars + 1, L'\0');
    if (ReadWinHttpSettingsProxy(sources, buffer.data())) {
      candidate = buffer.data();
    }
  }
  // An https server's variables are upper-case already, and libcurl reads them itself.
  if (candidate.empty() && !ServerUsesTls()) {
    candidate = sources.UpperCaseHttpProxy().value_or(std::wstring());
  }
  if (candidate.empty()) {
    return false;
  }
  *proxy = candidate;
  return true;
}

bool ReadWinHttpSettingsProxy(wchar_t* buffer) { return ReadWinHttpSettingsProxy(PlatformProxySources(), buffer); }

bool ReadWinHttpSettingsProxy(ProxySources& sources, wchar_t* buffer) {
  if (buffer == nullptr) {
    return false;
  }
  const bool wow64 = sources.IsWow64();
  const uint32_t expectedHeader = wow64 ? kHeaderWow64 : kHeaderNative;
  const std::optional<std::vector<unsigned char>> value = sources.WinHttpSettingsValue(wow64);
  // The 20-byte minimum covers the four words read below, at offsets 0 to 15.
  if (!value.has_value() || value->size() < kSettingsMinBytes) {
    return false;
  }
  const std::vector<unsigned char>& bytes = *value;
  if (WordAt(bytes, 0) != expectedHeader || WordAt(bytes, 4) != 0) {
    return false;
  }
  if ((WordAt(bytes, 8) & kFlagFixedProxy) == 0) {
    return false;
  }
  const uint32_t length = WordAt(bytes, 12);
  // The length is capped first, which keeps the sum small and leaves room for the terminator in
  // 1024 characters. A 20-byte value can carry at most 4 characters: 16 + 5 is 21 and is refused.
  // The buffer is written only after this last check.
  if (length > kMaxProxyChars || kProxyTextOffset + length > bytes.size()) {
    return false;
  }
  // One byte per character, no code page: the bytes 0x80-0xFF become U+0080-U+00FF.
  for (uint32_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<wchar_t>(bytes[kProxyTextOffset + i]);
  }
  buffer[length] = L'\0';
  return true;
}

}  // namespace qrv
