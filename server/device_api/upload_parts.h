// What a log upload's multipart parts amount to, apart from the library that splits the body:
// the text of the "name" part and one "file" part; every other part is read and ignored.
#pragma once
#include <cstddef>
#include <string>

namespace qrv::server {

class LogUploadParts {
 public:
  enum class Begin { kIgnore, kFile, kSecondFile };
  enum class Data { kIgnore, kName, kNameTooLong, kFile };

  // A part named `name` starts; kSecondFile means the upload must be refused.
  Begin BeginPart(const std::string& name);
  // Content of the current part; the caller stores kFile bytes and stops at kNameTooLong.
  Data TakeData(const char* data, size_t length);

  bool sawFile() const { return sawFile_; }
  const std::string& name() const { return name_; }

 private:
  std::string part_;
  std::string name_;
  bool sawFile_ = false;
};

}  // namespace qrv::server
