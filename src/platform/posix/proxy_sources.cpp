// posix backend: there are no Windows proxy settings to read, so every Windows source names
// nothing; the environment's HTTP_PROXY is the one addition.
#include "platform/proxy_sources.h"

#include <cstdlib>

#include "platform/text.h"

namespace qrv {

namespace {

class NoProxySources : public ProxySources {
 public:
  std::optional<IeProxyConfig> IeSettings() override { return std::nullopt; }
  std::optional<std::wstring> ProxyForUrl(const std::wstring&, const AutoProxyRequest&) override {
    return std::nullopt;
  }
  std::optional<std::wstring> DefaultProxy() override { return std::nullopt; }
  bool IsWow64() override { return false; }
  std::optional<std::vector<unsigned char>> WinHttpSettingsValue(bool) override { return std::nullopt; }

  // libcurl takes only http_proxy for http, because under CGI a request's "Proxy:" header
  // becomes HTTP_PROXY (httpoxy). This program is no CGI script, so the upper-case name is
  // honoured too, unless the environment is a CGI request's. A lower-case http_proxy, even an
  // empty one, still decides first, as it does in libcurl for the other schemes.
  std::optional<std::wstring> UpperCaseHttpProxy() override {
    if (std::getenv("http_proxy") != nullptr) return std::nullopt;
    if (std::getenv("REQUEST_METHOD") != nullptr || std::getenv("GATEWAY_INTERFACE") != nullptr) {
      return std::nullopt;
    }
    const char* value = std::getenv("HTTP_PROXY");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return Utf8ToWide(value);
  }
};

}  // namespace

ProxySources& PlatformProxySources() {
  static NoProxySources sources;
  return sources;
}

}  // namespace qrv
