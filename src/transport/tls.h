// How every client checks the update server: peer and host are always verified, against the CA
// certificate(s) built into the program or, when none were built in, the system's own store.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <curl/curl.h>

namespace qrv {

// The PEM text of the CA certificate(s) the server's chain must end in, fixed at build time
// (QRV_SERVER_CA_FILE); empty when the system's store decides.
std::string_view ServerCaPem();

// Puts the verification settings on a fresh handle. Anything but CURLE_OK means the handle could
// not be made to verify as required and must not send a byte.
CURLcode ApplyTlsSettings(CURL* handle);

// Tests choose the CA a client trusts, or (empty) the system's store; nullopt restores the one
// built in...
void SetServerCaForTesting(std::optional<std::string> pem);
// ...and stand a CA bundle file in for the system's store; empty restores the real one.
void SetSystemCaFileForTesting(const std::string& path);

}  // namespace qrv
