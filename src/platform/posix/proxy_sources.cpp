// posix backend: there are no Windows proxy settings to read, so every source names nothing.
#include "platform/proxy_sources.h"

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
};

}  // namespace

ProxySources& PlatformProxySources() {
  static NoProxySources sources;
  return sources;
}

}  // namespace qrv
