#include "transport/proxy.h"

#include <cstddef>
#include <cstdint>
#include <cwctype>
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

std::wstring Trimmed(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool SameWord(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return i == a.size() && b[i] == L'\0';
}

// One entry of WinHTTP's list form, "[scheme=][scheme://]host[:port]": the proxy when it serves
// `scheme`, else empty. An entry that names no scheme serves every one.
std::wstring ListEntryFor(const std::wstring& entry, const std::wstring& scheme) {
  const size_t equals = entry.find(L'=');
  if (equals == std::wstring::npos || entry.find(L"://") < equals) return entry;
  if (!SameWord(entry.substr(0, equals), scheme.c_str())) return std::wstring();
  return Trimmed(entry.substr(equals + 1));
}

}  // namespace

std::wstring ProxyEntryForScheme(const std::wstring& text, const std::wstring& scheme) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring piece = Trimmed(text.substr(start, end - start));
    start = end + 1;
    const size_t space = piece.find_first_of(L" \t");
    const std::wstring word = piece.substr(0, space);
    // A configuration script's answer: "PROXY host:port" or "DIRECT"; other kinds (SOCKS, HTTPS)
    // are proxies this program does not speak, so the next entry is tried.
    if (SameWord(word, L"DIRECT")) return std::wstring();
    if (SameWord(word, L"PROXY")) {
      if (space == std::wstring::npos) continue;
      const std::wstring rest = Trimmed(piece.substr(space));
      return rest.substr(0, rest.find_first_of(L" \t"));
    }
    if (SameWord(word, L"SOCKS") || SameWord(word, L"SOCKS4") || SameWord(word, L"SOCKS5") ||
        SameWord(word, L"HTTPS")) {
      continue;
    }
    // WinHTTP's list form separates entries by white space as well.
    size_t at = 0;
    while (at < piece.size()) {
      const size_t next = piece.find_first_of(L" \t", at);
      const std::wstring entry = piece.substr(at, next == std::wstring::npos ? std::wstring::npos : next - at);
      at = next == std::wstring::npos ? piece.size() : piece.find_first_not_of(L" \t", next);
      if (entry.empty()) continue;
      const std::wstring proxy = ListEntryFor(entry, scheme);
      if (!proxy.empty()) return proxy;
    }
  }
  return std::wstring();
}

bool FindProxyForServer(std::wstring* proxy) { return FindProxyForServer(PlatformProxySources(), proxy); }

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
  // Windows may hand over several proxies, or one per scheme; libcurl takes a single one.
  if (!candidate.empty()) {
    candidate = ProxyEntryForScheme(candidate, ServerUsesTls() ? L"https" : L"http");
    if (candidate.empty()) return false;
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
