// The device's serial number and password from pass.ini in the card root.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

namespace qrv {

// What pass.ini gives; a value whose line lacks its prefix is absent, and whoever applies it
// keeps what it had.
struct Credentials {
  bool fileRead = false;  // pass.ini opened
  std::optional<std::wstring> serial;
  std::optional<std::wstring> password;
};

// The two values from an open pass.ini stream, so the parsing can be fed bytes directly.
Credentials ReadCredentials(FILE* file);
// The same from pass.ini in the card root; nothing when it does not open.
Credentials ReadCredentialsFile();

}  // namespace qrv
