// Is this file a copy of the utility signed by its publisher? On Windows the platform's trust
// verification must accept it and the signer must be the pinned publisher; where there is no
// code-signature check the answer is no, so nothing unchecked is ever started.
#pragma once
#include <string>

namespace qrv {

struct PublisherPin {
  std::wstring subject;      // the certificate's subject as the platform formats it
  std::string keySha256Hex;  // SHA-256 of the certificate's SubjectPublicKeyInfo, lower-case hex
};

// The build's pin (QRV_PUBLISHER_SUBJECT, QRV_PUBLISHER_KEY_SHA256).
PublisherPin BuiltInPublisher();
bool VerifyPublisherSignature(const std::wstring& path, const PublisherPin& pin);

}  // namespace qrv
