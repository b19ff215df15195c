#include "transport/tls.h"

#include <utility>

#include "transport/server.h"

namespace qrv {

// Defined in the source the build generates from QRV_SERVER_CA_FILE.
std::string_view BuiltInServerCaPem();

namespace {

std::optional<std::string>& CaOverride() {
  static std::optional<std::string> pem;
  return pem;
}

std::string& SystemCaFileOverride() {
  static std::string path;
  return path;
}

// No CA folder beside the CA named. A backend without CA folders (Schannel) refuses the option
// as not built in, which is just as good.
CURLcode ClearCaFolder(CURL* handle) {
  const CURLcode result = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  return result == CURLE_NOT_BUILT_IN ? CURLE_OK : result;
}

}  // namespace

std::string_view ServerCaPem() {
  if (CaOverride()) {
    return *CaOverride();
  }
  return BuiltInServerCaPem();
}

CURLcode ApplyTlsSettings(CURL* handle) {
  // A client speaks its server's scheme only: with an https server nothing can fall back to
  // plain http, and a build for an http server never starts TLS.
  CURLcode result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, ServerUsesTls() ? "https" : "http");
  if (result != CURLE_OK) {
    return result;
  }
  result = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (result != CURLE_OK) {
    return result;
  }
  result = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (result != CURLE_OK) {
    return result;
  }
  result = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (result != CURLE_OK) {
    return result;
  }
  // A PC that cannot reach the CA's revocation lists must still update; a certificate known to
  // be revoked is still refused. Only Schannel checks revocation; the others take the flag.
  result = curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (result != CURLE_OK) {
    return result;
  }

  const std::string_view pem = ServerCaPem();
  if (!pem.empty()) {
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    result = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    if (result != CURLE_OK) {
      return result;
    }
    // With OpenSSL the built-in CA folder would still be read beside the blob and widen the pin.
    return ClearCaFolder(handle);
  }
  const std::string& systemFile = SystemCaFileOverride();
  if (!systemFile.empty()) {
    result = curl_easy_setopt(handle, CURLOPT_CAINFO, systemFile.c_str());
    if (result != CURLE_OK) {
      return result;
    }
    return ClearCaFolder(handle);
  }
  return CURLE_OK;
}

void SetServerCaForTesting(std::optional<std::string> pem) { CaOverride() = std::move(pem); }

void SetSystemCaFileForTesting(const std::string& path) { SystemCaFileOverride() = path; }

}  // namespace qrv
