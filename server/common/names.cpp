#include "common/names.h"

namespace qrv::server {

namespace {

constexpr size_t kMaxSerial = 32;
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxLogDir = 1023;

}  // namespace

bool IsValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > kMaxSerial) {
    return false;
  }
  for (char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool IsSafeComponent(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponent || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':') {
      return false;
    }
  }
  return true;
}

bool NormalizeLogDir(std::string_view dir, std::string* normalized) {
  normalized->clear();
  if (dir.size() > kMaxLogDir) {
    return false;
  }
  // A leading '/' would make the path absolute, even though splitting would drop it.
  if (!dir.empty() && dir.front() == '/') {
    return false;
  }
  while (!dir.empty()) {
    size_t slash = dir.find('/');
    std::string_view part = dir.substr(0, slash);
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    if (part.empty()) {
      continue;
    }
    if (!IsSafeComponent(part)) {
      normalized->clear();
      return false;
    }
    if (!normalized->empty()) {
      *normalized += '/';
    }
    *normalized += part;
  }
  return true;
}

}  // namespace qrv::server
