// The reference server's checks on names a device sends: serial numbers, the log folder it
// announces, and single path components.
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "common/names.h"

using namespace qrv::server;

namespace {

// Below `root` whatever the name holds, judged by path arithmetic rather than by the checks.
bool StaysBelow(const std::string& relative) {
  const std::filesystem::path root("/srv/logs/AB1");
  const std::string joined = (root / relative).lexically_normal().string();
  return joined.rfind("/srv/logs/AB1/", 0) == 0 && joined.size() > root.string().size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (IsValidSerial(input)) {
    FUZZ_CHECK(!input.empty() && input.size() <= 32 && input.find_first_of("/\\.:") == std::string_view::npos);
    FUZZ_CHECK(StaysBelow(std::string(input)));
  }

  if (IsSafeComponent(input)) {
    FUZZ_CHECK(input.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos);
    FUZZ_CHECK(StaysBelow(std::string(input)));
    FUZZ_CHECK(std::filesystem::path(std::string(input)).filename() == std::string(input));
  }

  std::string dir = "left over";
  if (NormalizeLogDir(input, &dir)) {
    FUZZ_CHECK(dir.size() <= input.size());
    FUZZ_CHECK(dir.empty() || (dir.front() != '/' && dir.back() != '/' && dir.find("//") == std::string::npos));
    if (!dir.empty()) FUZZ_CHECK(StaysBelow(dir));
    // A cleaned folder is already clean.
    std::string again;
    FUZZ_CHECK(NormalizeLogDir(dir, &again) && again == dir);
  } else {
    FUZZ_CHECK(dir.empty());
  }
  return 0;
}
