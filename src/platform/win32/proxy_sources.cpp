// The Windows proxy sources: WinHTTP's IE and default settings, its automatic proxy query, WOW64, the registry.
#include "platform/proxy_sources.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win32/handles.h"

namespace qrv {

namespace {

using win32::GlobalString;

// Copies the text, so the result outlives the WinHTTP string. A null pointer becomes nullopt,
// while an empty string stays a present, empty value.
std::optional<std::wstring> TextOf(const GlobalString& text) {
  if (!text) return std::nullopt;
  return std::wstring(text.Get());
}

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using OwnedInternet = win32::Owned<HINTERNET, InternetCloser, nullptr>;

// A zero-filled block from the process heap, freed on every path.
class HeapBlock {
 public:
  // A zero size still asks for one byte, so a null pointer means only that the allocation failed.
  explicit HeapBlock(size_t size) : data_(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size == 0 ? 1 : size)) {}
  ~HeapBlock() {
    if (data_ != nullptr) HeapFree(GetProcessHeap(), 0, data_);
  }
  // Copying is barred because two owners would free the same block twice.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  BYTE* Bytes() const { return static_cast<BYTE*>(data_); }

 private:
  void* data_;
};

class WinHttpProxySources : public ProxySources {
 public:
  std::optional<IeProxyConfig> IeSettings() override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG raw = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&raw)) return std::nullopt;
    // Taken over at once so each string is released with GlobalFree whatever happens next.
    GlobalString autoConfigUrl(raw.lpszAutoConfigUrl);
    // The bypass list is owned here as well, as the caller of this WinHTTP function must free
    // every string it returns.
    GlobalString proxy(raw.lpszProxy);
    GlobalString bypass(raw.lpszProxyBypass);
    IeProxyConfig config;
    config.autoDetect = raw.fAutoDetect != FALSE;
    config.autoConfigUrl = TextOf(autoConfigUrl);
    config.proxy = TextOf(proxy);
    config.bypass = TextOf(bypass);
    return config;
  }

  std::optional<std::wstring> ProxyForUrl(const std::wstring& url, const AutoProxyRequest& request) override {
    // The session exists only for this query and is closed on every return.
    OwnedInternet session(
        WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (request.useAutoDetect) {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      // Borrows the request's text; the request outlives the synchronous call below, so no copy is
      // needed.
      options.lpszAutoConfigUrl = request.configUrl.c_str();
    }
    // The user's credentials are not sent automatically if the server holding the configuration
    // script asks for a logon.
    options.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO info = {};
    if (!WinHttpGetProxyForUrl(session.Get(), url.c_str(), &options, &info)) return std::nullopt;
    GlobalString proxy(info.lpszProxy);
    // Not part of the answer, but held so that it is freed along with the proxy string.
    GlobalString bypass(info.lpszProxyBypass);
    return TextOf(proxy);
  }

  std::optional<std::wstring> DefaultProxy() override {
    WINHTTP_PROXY_INFO info = {};
    // A successful call may still name no proxy: for direct access lpszProxy is null, and TextOf
    // turns that into nullopt.
    if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
    GlobalString proxy(info.lpszProxy);
    GlobalString bypass(info.lpszProxyBypass);
    return TextOf(proxy);
  }

  bool IsWow64() override {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // This lookup adds no reference to the module, so there is nothing to release.
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) return false;
    // Looked up at run time so that the program does not need the export in order to load. The
    // step through void* avoids a direct cast between unrelated function types.
    auto isWow64Process =
        reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    if (isWow64Process == nullptr) return false;
    BOOL wow64 = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &wow64)) return false;
    return wow64 != FALSE;
  }

  std::optional<std::vector<unsigned char>> WinHttpSettingsValue(bool wow64) override {
    // A 32-bit process on 64-bit Windows is redirected to the 32-bit registry view by default; the
    // extra flag makes it read the 64-bit one. Otherwise the process's own view is already the
    // right one.
    const REGSAM access = wow64 ? (KEY_READ | KEY_WOW64_64KEY) : KEY_READ;
    win32::OwnedKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0, access,
                      key.Out()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and fetches just the type and size, so a value of another
    // type is rejected before anything is allocated.
    if (RegQueryValueExW(key.Get(), L"WinHttpSettings", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (type != REG_BINARY) return std::nullopt;
    HeapBlock block(size);
    if (block.Bytes() == nullptr) return std::nullopt;
    // In: the room in the block; out: the bytes actually stored.
    DWORD read = size;
    // If the value grew since the first query it no longer fits, the call returns ERROR_MORE_DATA,
    // and the result is nullopt rather than a partial value.
    if (RegQueryValueExW(key.Get(), L"WinHttpSettings", nullptr, &type, block.Bytes(), &read) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The value may have shrunk between the two queries; only what was read counts.
    return std::vector<unsigned char>(block.Bytes(), block.Bytes() + (read < size ? read : size));
  }
};

}  // namespace

// One stateless object serves the whole process. It is built on the first call and callers must
// not delete it.
ProxySources& PlatformProxySources() {
  static WinHttpProxySources sources;
  return sources;
}

}  // namespace qrv
