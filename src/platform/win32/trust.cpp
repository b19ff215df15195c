// Authenticode check of a new copy: WinVerifyTrust, then the signer certificate against the pinned publisher.
#include "platform/trust.h"

#include <windows.h>
#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "platform/text.h"

namespace qrv {

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct MessageCloser {
  void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
struct CertCloser {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};

// Holds one Win32 handle for a scope and closes it on the way out, so an early return needs no
// cleanup. API calls write straight into value; a null one is left alone. Hand an Owner on by
// pointer, as a copy would close the same handle again.
template <typename T, typename Closer>
struct Owner {
  T value = nullptr;
  ~Owner() {
    if (value != nullptr) Closer()(value);
  }
};

bool SignatureTrusted(const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();

  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // A pinned publisher key is what decides; revocation lookups would need a network the card PC
  // may not have, and a throw-away test certificate has nowhere to be checked.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;

  // The handle passed as the window means that no interactive user is present, in line with
  // WTD_UI_NONE above.
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves state data allocated inside data. A second call on the same structure
  // with the close action frees it, which is why status is saved first.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status == ERROR_SUCCESS;
}

// Returns 64 lowercase hex digits, or an empty string when a step of the hashing fails. An empty
// result cannot equal the 64-character pin, so a failure here ends as a refusal in
// VerifyPublisherSignature.
std::string Sha256Hex(const std::vector<BYTE>& bytes) {
  BYTE digest[32] = {};
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  DWORD objectSize = 0;
  ULONG written = 0;
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                             sizeof(objectSize), &written, 0));
  // The hash keeps its working state in this buffer, so the buffer has to outlive the
  // BCryptDestroyHash call below.
  std::vector<UCHAR> object(objectSize);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (ok) ok = BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, object.data(), objectSize, nullptr, 0, 0));
  if (ok) {
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0));
  }
  if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof(digest), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (BYTE b : digest) {
    // High half first: byte 0xA7 gives index 10, 'a', then index 7, '7'.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

// The certificate that signed the file, found in the signature's own store by issuer and serial.
bool SignerCertificate(const std::wstring& path, Owner<PCCERT_CONTEXT, CertCloser>* cert) {
  Owner<HCERTSTORE, StoreCloser> store;
  Owner<HCRYPTMSG, MessageCloser> message;
  DWORD encoding = 0;
  DWORD contentType = 0;
  DWORD formatType = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store.value,
                        &message.value, nullptr)) {
    return false;
  }
  DWORD size = 0;
  // The first call asks for the size alone, the second fills the buffer. Index 0 is the first
  // signer.
  if (!CryptMsgGetParam(message.value, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!CryptMsgGetParam(message.value, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return false;
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());

  CERT_INFO wanted = {};
  // These are shallow copies that still point into buffer, so buffer must stay alive until the
  // search is over.
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  // This kind of search compares issuer and serial number and ignores the other fields of wanted.
  // The context found stays valid after store closes on return, and the caller's Owner frees it.
  cert->value = CertFindCertificateInStore(store.value, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  return cert->value != nullptr;
}

std::wstring SubjectText(PCCERT_CONTEXT cert) {
  CERT_NAME_BLOB* subject = &cert->pCertInfo->Subject;
  // The length counts the closing zero, so 1 means an empty name. That zero is cut off again at
  // the end, as it would make the comparison with the pin fail.
  const DWORD length = CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring text(length, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, text.data(), length);
  text.resize(length - 1);
  return text;
}

// Hashes the whole encoded public key structure, algorithm identifier included, not the bare key
// bits. A pin has to be computed over the same encoding.
std::string PublicKeySha256(PCCERT_CONTEXT cert) {
  CERT_PUBLIC_KEY_INFO* key = &cert->pCertInfo->SubjectPublicKeyInfo;
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &size) || size == 0) return {};
  std::vector<BYTE> encoded(size);
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, encoded.data(), &size)) return {};
  encoded.resize(size);
  return Sha256Hex(encoded);
}

// Changes A to F and leaves other characters as they are, which is enough for hex digits.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

PublisherPin BuiltInPublisher() {
  return PublisherPin{Utf8ToWide(QRV_PUBLISHER_SUBJECT), Lower(QRV_PUBLISHER_KEY_SHA256)};
}

// The platform's verdict comes first, then the signer's identity. The subject must match exactly,
// including case and the order of its parts, while the key hash may be pinned in either case. A
// step that fails gives false.
bool VerifyPublisherSignature(const std::wstring& path, const PublisherPin& pin) {
  // Without a pin any self-signed copy would pass the platform check: refuse rather than trust it.
  if (pin.subject.empty() || pin.keySha256Hex.size() != 64) return false;
  if (!SignatureTrusted(path)) return false;
  Owner<PCCERT_CONTEXT, CertCloser> cert;
  if (!SignerCertificate(path, &cert)) return false;
  if (SubjectText(cert.value) != pin.subject) return false;
  return PublicKeySha256(cert.value) == Lower(pin.keySha256Hex);
}

}  // namespace qrv
