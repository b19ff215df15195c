// Where the update server is: a setting fixed when the system is built.
#pragma once
#include <string>

// The base URL ("http://host[:port]"), without a trailing slash. The build's setting unless
// QRV_UPDATE_SERVER names another, which the demo and the end-to-end tests use.
const std::wstring& ServerBaseUrl();
// Base URL followed by a script path such as "/script/update.php".
std::wstring ServerUrl(const wchar_t* path);
std::string ServerUrlA(const char* path);
// Tests point a process at their own loopback server.
void SetServerBaseUrlForTesting(const std::wstring& url);
