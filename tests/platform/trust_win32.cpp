// The signature check of a new copy against signed fixtures made at build time (tests/trust beside
// the test runner): the platform's verdict alone is not enough, the signer must be the pinned key.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace {

// Cuts after the last backslash and keeps it: C:\out\tests.exe gives C:\out\trust\.
std::wstring FixtureDir() {
  std::wstring path = qrv::proc::ModulePath();
  path.erase(path.find_last_of(L'\\') + 1);
  return path + L"trust\\";
}

// A missing file leaves the text empty, which the caller's length check reports as missing
// fixtures.
std::string PinnedKeyHex() {
  std::ifstream in(qrv::WideToUtf8(FixtureDir() + L"pin.sha256").c_str());
  std::string hex;
  in >> hex;
  return hex;
}

TEST(Win32Trust, OnlyTheUnchangedCopySignedByThePinnedKeyPasses) {
  const std::string key = PinnedKeyHex();
  // A SHA-256 value is 32 bytes, hence 64 hex digits.
  ASSERT_EQ(key.size(), 64u) << "fixtures missing in " << qrv::WideToUtf8(FixtureDir());
  std::string upperKey = key;
  for (char& c : upperKey) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string otherKey = key;
  // Changes one digit and keeps the pin well formed, so a refusal comes from its value and not
  // from its length or characters.
  otherKey[0] = otherKey[0] == '0' ? '1' : '0';
  const std::wstring subject = L"CN=QRV-i Test Publisher";

  struct Case {
    const char* name;
    const wchar_t* file;
    qrv::PublisherPin pin;
    bool trusted;
  };
  // signed.exe appears with matching and differing pins, which shows that the pin decides even
  // when the file stays the same. impostor.exe carries the right subject name, so the name alone
  // must not pass.
  const Case cases[] = {
      {"signed by the pinned key", L"signed.exe", {subject, key}, true},
      {"pin written in upper case", L"signed.exe", {subject, upperKey}, true},
      {"same name, another key", L"impostor.exe", {subject, key}, false},
      {"changed after signing", L"tampered.exe", {subject, key}, false},
      {"not signed", L"unsigned.exe", {subject, key}, false},
      {"missing file", L"absent.exe", {subject, key}, false},
      {"pinned key differs", L"signed.exe", {subject, otherKey}, false},
      {"pinned subject differs", L"signed.exe", {L"CN=Someone Else", key}, false},
      {"no pin at all", L"signed.exe", {L"", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrv::VerifyPublisherSignature(FixtureDir() + c.file, c.pin), c.trusted) << c.name;
  }
}

}  // namespace
