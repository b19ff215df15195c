// posix backend: there is no code-signature check here, so no copy of the program counts as
// signed and none is ever started.
#include "platform/trust.h"

#include "platform/text.h"

namespace qrv {

PublisherPin BuiltInPublisher() {
  PublisherPin pin;
  pin.subject = Utf8ToWide(QRV_PUBLISHER_SUBJECT);
  pin.keySha256Hex = QRV_PUBLISHER_KEY_SHA256;
  return pin;
}

bool VerifyPublisherSignature(const std::wstring&, const PublisherPin&) { return false; }

}  // namespace qrv
