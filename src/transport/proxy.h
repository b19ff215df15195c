// Which proxy, if any, the PC's Windows settings name for the update server.
#pragma once
#include <string>
#include "platform/proxy_sources.h"

namespace qrv {

bool FindProxyForServer(std::wstring* proxy);
bool FindProxyForServer(ProxySources& sources, std::wstring* proxy);
// The one proxy of a Windows proxy text that carries a request of `scheme` ("http" or "https"):
// the per-protocol form ("http=a:1;https=b:2"), a list ("a:1;b:2" or "a:1 b:2") and a configuration
// script's answer ("PROXY a:1; PROXY b:2; DIRECT") each give their first entry for that scheme.
// Empty when the text leads to a direct connection: "DIRECT" first, or no entry for the scheme.
std::wstring ProxyEntryForScheme(const std::wstring& text, const std::wstring& scheme);
// `buffer` holds 1024 wide characters.
bool ReadWinHttpSettingsProxy(wchar_t* buffer);
bool ReadWinHttpSettingsProxy(ProxySources& sources, wchar_t* buffer);

}  // namespace qrv
