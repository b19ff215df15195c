#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "cli/update_server.h"

namespace qrv::server {

namespace {

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

bool LoadTlsFiles(const std::string& certificateFile, const std::string& keyFile, ServerOptions* options,
                  std::string* error) {
  std::string certificate;
  std::string key;
  if (!ReadWhole(certificateFile, &certificate)) {
    *error = "cannot read " + certificateFile;
    return false;
  }
  if (!ReadWhole(keyFile, &key)) {
    *error = "cannot read " + keyFile;
    return false;
  }
  // Checked here, so a wrong pair is told at start-up and not as a failed start of the service.
  std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
      BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                   &BIO_free);
  if (!certificateBio || !keyBio) {
    *error = "out of memory";
    return false;
  }
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!leaf) {
    *error = certificateFile + " holds no PEM certificate";
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!privateKey) {
    *error = keyFile + " holds no unencrypted PEM private key";
    return false;
  }
  if (X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
    *error = keyFile + " is not the key of the first certificate in " + certificateFile;
    return false;
  }
  options->tlsCertificatePem = std::move(certificate);
  options->tlsKeyPem = std::move(key);
  return true;
}

}  // namespace qrv::server
