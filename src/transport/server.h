// Where the update server is: a setting fixed when the system is built.
#pragma once
#include <string>

namespace qrv {

// The base URL ("http://host[:port]" or "https://host[:port]"), without a trailing slash: the build's setting. Builds
// configured for the tests and the demo take QRV_UPDATE_SERVER instead when it is set.
const std::wstring& ServerBaseUrl();
// True when the base URL is an https one: then every exchange, and every address an answer
// names, goes over verified TLS.
bool ServerUsesTls();
// The scheme an absolute URL in an answer must start with: "https://" for an https server (no
// fall-back to plain http), "http://" otherwise.
const char* AnswerUrlScheme();
// Base URL followed by a script path such as "/script/update.php".
std::wstring ServerUrl(const wchar_t* path);
std::string ServerUrlA(const char* path);
// Tests point a process at their own loopback server.
void SetServerBaseUrlForTesting(const std::wstring& url);

}  // namespace qrv
