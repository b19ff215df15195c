// posix backend: a read-only private mapping of a file opened by its card path.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace qrv::fs {

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(const std::wstring& path) {
  Close();
  const int fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  size_ = static_cast<size_t>(status.st_size);
  if (size_ == 0) {
    close(fd);
    return true;
  }
  void* view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping keeps the file; the descriptor is not needed past this point.
  close(fd);
  if (view == MAP_FAILED) {
    size_ = 0;
    return false;
  }
  // Read front to back once, as the patch's matches mostly run.
  madvise(view, size_, MADV_SEQUENTIAL);
  view_ = view;
  data_ = static_cast<const unsigned char*>(view);
  return true;
}

void MappedFile::Close() {
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qrv::fs
