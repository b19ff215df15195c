#include "log_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qrv::server {

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Gives up ownership and leaves -1 behind, so the destructor does not close a descriptor that now
// belongs to someone else.
int FolderHandle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// O_NOFOLLOW refuses a link only in the last component, which is why names are opened one by one.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FolderHandle OpenOrMake(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), kFolderFlags);
  // Only a missing folder is created; a link or a plain file under that name sets another errno
  // and fails.
  if (fd < 0 && errno == ENOENT) {
    // Another upload may create it between the two calls; that is as good.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return FolderHandle();
    }
    // The same flags apply again, so whatever another process created in between must still be a
    // real folder.
    fd = ::openat(parent, name.c_str(), kFolderFlags);
  }
  return FolderHandle(fd);
}

}  // namespace

FolderHandle OpenFolderBelow(int parent, std::string_view path) {
  FolderHandle current(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  while (current.Ok() && !path.empty()) {
    size_t slash = path.find('/');
    std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) {
      continue;
    }
    current = OpenOrMake(current.Fd(), name);
  }
  return current;
}

FolderHandle OpenDeviceLogs(const std::filesystem::path& root, std::string_view serial) {
  FolderHandle repo(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!repo.Ok()) {
    return repo;
  }
  int logs = ::openat(repo.Fd(), "logs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Written out instead of calling OpenOrMake, whose O_NOFOLLOW would refuse a logs/ that is a
  // link.
  if (logs < 0 && errno == ENOENT) {
    if (::mkdirat(repo.Fd(), "logs", 0755) != 0 && errno != EEXIST) {
      return FolderHandle();
    }
    logs = ::openat(repo.Fd(), "logs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  FolderHandle logsFolder(logs);
  if (!logsFolder.Ok()) {
    return logsFolder;
  }
  return OpenOrMake(logsFolder.Fd(), std::string(serial));
}

int CreateTemporary(int folder, std::string* name) {
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
      return -1;
    }
    std::string candidate = ".upload-";
    for (unsigned char b : random) {
      candidate += kHex[b >> 4];
      candidate += kHex[b & 15];
    }
    // O_EXCL makes an existing name fail with EEXIST instead of opening it, and only that error is
    // retried with new random bytes.
    int fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

}  // namespace qrv::server
