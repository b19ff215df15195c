#include "device_api/upload_parts.h"

namespace qrv::server {

namespace {

// No log name on a card comes near this; a longer one is a client gone wrong.
constexpr size_t kMaxNameBytes = 1024;

}  // namespace

LogUploadParts::Begin LogUploadParts::BeginPart(const std::string& name) {
  part_ = name;
  if (name != "file") {
    return Begin::kIgnore;
  }
  if (sawFile_) {
    return Begin::kSecondFile;
  }
  sawFile_ = true;
  return Begin::kFile;
}

LogUploadParts::Data LogUploadParts::TakeData(const char* data, size_t length) {
  if (part_ == "name") {
    if (name_.size() + length > kMaxNameBytes) {
      return Data::kNameTooLong;
    }
    name_.append(data, length);
    return Data::kName;
  }
  return part_ == "file" ? Data::kFile : Data::kIgnore;
}

}  // namespace qrv::server
