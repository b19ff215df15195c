// A log upload's parts as the multipart reader hands them to the server, then the check on the
// file name. Lines starting with '@' begin a part of that name; every other line (with its line
// end) is one piece of the current part's content.
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "common/names.h"
#include "device_api/upload_parts.h"

using namespace qrv::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  LogUploadParts parts;
  bool stopped = false;
  bool inFile = false;
  int fileParts = 0;
  std::string stored;
  std::string expectedStored;
  while (!input.empty() && !stopped) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    if (line.front() == '@') {
      std::string name(line.substr(1));
      if (!name.empty() && name.back() == '\n') name.pop_back();
      const auto begin = parts.BeginPart(name);
      inFile = name == "file";
      fileParts += inFile;
      FUZZ_CHECK((begin == LogUploadParts::Begin::kFile) == (inFile && fileParts == 1));
      FUZZ_CHECK((begin == LogUploadParts::Begin::kSecondFile) == (inFile && fileParts > 1));
      stopped = begin == LogUploadParts::Begin::kSecondFile;
      continue;
    }
    if (inFile) expectedStored.append(line);
    switch (parts.TakeData(line.data(), line.size())) {
      case LogUploadParts::Data::kFile:
        FUZZ_CHECK(inFile);
        stored.append(line);
        break;
      case LogUploadParts::Data::kNameTooLong:
        stopped = true;
        break;
      case LogUploadParts::Data::kName:
      case LogUploadParts::Data::kIgnore:
        FUZZ_CHECK(!inFile);
        break;
    }
  }
  FUZZ_CHECK(parts.name().size() <= 1024);
  FUZZ_CHECK(parts.sawFile() == (fileParts > 0));
  if (stopped || !parts.sawFile() || !IsSafeComponent(parts.name())) return 0;

  // An upload the server keeps: one file part, stored whole, under a name that stays put.
  FUZZ_CHECK(fileParts == 1 && stored == expectedStored);
  const std::filesystem::path folder("/srv/logs/AB1/2012");
  const std::filesystem::path target = folder / parts.name();
  FUZZ_CHECK(target.parent_path() == folder && target.filename() == parts.name());
  return 0;
}
