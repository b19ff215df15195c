// Which proxy, if any, the PC's Windows settings name for the update server.
#pragma once
#include <string>
#include "platform/proxy_sources.h"

namespace qrv {

bool FindProxyForServer(std::wstring* proxy);
bool FindProxyForServer(ProxySources& sources, std::wstring* proxy);
// `buffer` holds 1024 wide characters.
bool ReadWinHttpSettingsProxy(wchar_t* buffer);
bool ReadWinHttpSettingsProxy(ProxySources& sources, wchar_t* buffer);

}  // namespace qrv
