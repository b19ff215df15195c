// The five Windows sources proxy discovery reads, behind one contract so the decision logic can
// be exercised with any combination. The posix backend has no Windows settings: none names a proxy,
// and libcurl reads the environment's proxy variables itself, but for the one below.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qrv {

struct IeProxyConfig {
  bool autoDetect = false;
  std::optional<std::wstring> autoConfigUrl;
  std::optional<std::wstring> proxy;
  std::optional<std::wstring> bypass;  // released unread
};

struct AutoProxyRequest {
  bool useAutoDetect = false;  // WINHTTP_AUTOPROXY_AUTO_DETECT with DHCP | DNS_A
  std::wstring configUrl;      // WINHTTP_AUTOPROXY_CONFIG_URL when not auto-detect
};

class ProxySources {
 public:
  virtual ~ProxySources() = default;
  // WinHttpGetIEProxyConfigForCurrentUser; nullopt when it fails.
  virtual std::optional<IeProxyConfig> IeSettings() = 0;
  // WinHttpGetProxyForUrl for `url`; nullopt (or empty) when it fails or names none.
  virtual std::optional<std::wstring> ProxyForUrl(const std::wstring& url, const AutoProxyRequest& request) = 0;
  // WinHttpGetDefaultProxyConfiguration's proxy, if any.
  virtual std::optional<std::wstring> DefaultProxy() = 0;
  // IsWow64Process for this process (false when the function is absent).
  virtual bool IsWow64() = 0;
  // The raw "WinHttpSettings" value (REG_BINARY) read from the registry view that matches
  // `wow64`; nullopt when the key or value cannot be read or its type is not REG_BINARY.
  virtual std::optional<std::vector<unsigned char>> WinHttpSettingsValue(bool wow64) = 0;
  // An http proxy that libcurl would not find by itself in the environment: HTTP_PROXY in upper
  // case. Only the posix backend has one; Windows' settings are the Windows build's only source.
  virtual std::optional<std::wstring> UpperCaseHttpProxy() { return std::nullopt; }
};

ProxySources& PlatformProxySources();

}  // namespace qrv
