#include "transport/proxy.h"

bool FindProxyForServer(std::wstring* proxy) { return FindProxyForServer(qrv::PlatformProxySources(), proxy); }

bool FindProxyForServer(qrv::ProxySources&, std::wstring*) { return false; }

bool ReadWinHttpSettingsProxy(wchar_t* buffer) { return ReadWinHttpSettingsProxy(qrv::PlatformProxySources(), buffer); }

bool ReadWinHttpSettingsProxy(qrv::ProxySources&, wchar_t*) { return false; }
