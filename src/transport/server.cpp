/*
 * Keeps the server's base URL in one process-wide string and derives script addresses and the
 * scheme from it. The string is set on first use, and the functions read it afresh at each call,
 * so a replacement made for a test shows in every later answer.
 */
#include "transport/server.h"

#include <cstdlib>
#include <cwctype>

#include "platform/text.h"

namespace qrv {

namespace {

std::wstring& BaseUrlSetting() {
  static std::wstring url = [] {
#ifdef QRV_SERVER_FROM_ENVIRONMENT
    // A variable that is set but empty counts as not set.
    const char* fromEnvironment = std::getenv("QRV_UPDATE_SERVER");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
      return Utf8ToWide(fromEnvironment);
    }
#endif
    return Utf8ToWide(QRV_SERVER_BASE_URL);
  }();
  return url;
}

}  // namespace

const std::wstring& ServerBaseUrl() { return BaseUrlSetting(); }

bool ServerUsesTls() {
  const std::wstring& url = ServerBaseUrl();
  static constexpr wchar_t kScheme[] = L"https://";
  if (url.size() < 8) {
    return false;
  }
  for (size_t i = 0; i < 8; ++i) {
    if (std::towlower(static_cast<wint_t>(url[i])) != static_cast<wint_t>(kScheme[i])) {
      return false;
    }
  }
  return true;
}

const char* AnswerUrlScheme() { return ServerUsesTls() ? "https://" : "http://"; }

std::wstring ServerUrl(const wchar_t* path) { return ServerBaseUrl() + (path != nullptr ? path : L""); }

std::string ServerUrlA(const char* path) { return WideToUtf8(ServerBaseUrl()) + (path != nullptr ? path : ""); }

void SetServerBaseUrlForTesting(const std::wstring& url) { BaseUrlSetting() = url; }

}  // namespace qrv
