// The parts of the file contract that are the same on every system.
#include "platform/files.h"

#include "platform/text.h"

namespace qrv::fs {

int64_t FileSize(const char* utf8Path) {
  if (utf8Path == nullptr) return -1;
  return FileSize(Utf8ToWide(utf8Path));
}

}  // namespace qrv::fs
