#include "core/credentials.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace qrv {

namespace {

using fs::FilePtr;

constexpr size_t kLineBuffer = 100;
constexpr size_t kSerialBytes = 9;
constexpr size_t kPasswordBytes = 19;
constexpr size_t kSerialUnits = 9;
constexpr size_t kPasswordUnits = 19;
constexpr char kSerialPrefix[] = "serial=";
constexpr char kPasswordPrefix[] = "pass=";

// One read as fgets with a 100-byte buffer does it: a longer line is continued by the next read.
bool ReadLine(FILE* file, std::string* line) {
  char buffer[kLineBuffer];
  if (std::fgets(buffer, sizeof buffer, file) == nullptr) return false;
  line->assign(buffer, std::strlen(buffer));
  return true;
}

bool TakeValue(const std::string& line, const char* prefix, std::string* value) {
  const size_t prefixLength = std::strlen(prefix);
  if (line.compare(0, prefixLength, prefix) != 0) return false;
  *value = line.substr(prefixLength);
  return true;
}

bool IsLineEnd(char ch) { return ch == '\r' || ch == '\n'; }

// At most two trailing CR/LF go; with a CR LF line end read on a build whose text mode keeps
// the CR, this gives the same value as an LF line end.
void TrimLineEnd(std::string* value) {
  for (int i = 0; i < 2; ++i) {
    if (value->empty() || !IsLineEnd(value->back())) return;
    value->pop_back();
  }
}

bool IsContinuationByte(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence (a
// sequence is at most 4 bytes long, so at most 3 bytes are given back).
std::string CutUtf8(const std::string& value, size_t limit) {
  if (value.size() <= limit) return value;
  size_t end = limit;
  while (end > 0 && limit - end < 3 && IsContinuationByte(value[end])) --end;
  return value.substr(0, end);
}

std::wstring ToWide(const std::string& bytes, size_t units) { return TruncateUtf16(Utf8ToWide(bytes), units); }

}  // namespace

Credentials ReadCredentials(FILE* file) {
  Credentials read;
  read.fileRead = true;
  std::string line;
  std::string value;
  if (ReadLine(file, &line) && TakeValue(line, kSerialPrefix, &value)) {
    value.resize(std::min(value.size(), kSerialBytes));
    TrimLineEnd(&value);
    read.serial = ToWide(value, kSerialUnits);
  }
  // A password longer than 19 bytes is cut there rather than refused, at a character boundary
  // so that no half character reaches the server.
  if (ReadLine(file, &line) && TakeValue(line, kPasswordPrefix, &value)) {
    TrimLineEnd(&value);
    read.password = ToWide(CutUtf8(value, kPasswordBytes), kPasswordUnits);
  }
  return read;
}

Credentials ReadCredentialsFile() {
  FilePtr file = fs::OpenFile(L"pass.ini", "r");
  if (!file) return {};
  return ReadCredentials(file.get());
}

}  // namespace qrv
