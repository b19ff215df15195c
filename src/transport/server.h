// Where the update server is: a setting fixed when the system is built.
#pragma once
#include <string>

// The base URL ("http://host[:port]"), without a trailing slash: the build's setting. Builds
// configured for the tests and the demo take QRV_UPDATE_SERVER instead when it is set.
const std::wstring& ServerBaseUrl();
// Base URL followed by a script path such as "/script/update.php".
std::wstring ServerUrl(const wchar_t* path);
std::string ServerUrlA(const char* path);
// Tests point a process at their own loopback server.
void SetServerBaseUrlForTesting(const std::wstring& url);
