#include "content/log_store.h"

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

int FolderHandle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FolderHandle OpenOrMake(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT) {
    // Another upload may create it between the two calls; that is as good.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return FolderHandle();
    }
    fd = ::openat(parent, name.c_str(), kFolderFlags);
  }
  return FolderHandle(fd);
}

FolderHandle Walk(int parent, std::string_view path, bool create) {
  FolderHandle current(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  while (current.Ok() && !path.empty()) {
    size_t slash = path.find('/');
    std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) {
      continue;
    }
    if (name == "." || name == "..") {
      errno = EINVAL;
      return FolderHandle();
    }
    current =
        create ? OpenOrMake(current.Fd(), name) : FolderHandle(::openat(current.Fd(), name.c_str(), kFolderFlags));
  }
  return current;
}

// The folder holding logs/<serial>/<path> and the file's own name; not Ok when any part is missing.
FolderHandle StoredLogFolder(const std::filesystem::path& root, std::string_view serial, std::string_view path,
                             std::string* file) {
  size_t slash = path.rfind('/');
  *file = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (file->empty() || *file == "." || *file == ".." || serial.empty() || serial.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return FolderHandle();
  }
  FolderHandle logs(::open((root / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!logs.Ok()) {
    return logs;
  }
  std::string below = std::string(serial);
  if (slash != std::string_view::npos) {
    below += "/" + std::string(path.substr(0, slash));
  }
  return Walk(logs.Fd(), below, false);
}

}  // namespace

FolderHandle OpenFolderBelow(int parent, std::string_view path) { return Walk(parent, path, true); }

std::string NumberedName(const std::string& name, int n) {
  if (n <= 1) {
    return name;
  }
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) {
    dot = name.size();
  }
  return name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
}

int OpenStoredLog(const std::filesystem::path& root, std::string_view serial, std::string_view path) {
  std::string file;
  FolderHandle folder = StoredLogFolder(root, serial, path, &file);
  if (!folder.Ok()) {
    return -1;
  }
  return ::openat(folder.Fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool RemoveStoredLog(const std::filesystem::path& root, std::string_view serial, std::string_view path) {
  std::string file;
  FolderHandle folder = StoredLogFolder(root, serial, path, &file);
  if (!folder.Ok()) {
    return errno == ENOENT;
  }
  return ::unlinkat(folder.Fd(), file.c_str(), 0) == 0 || errno == ENOENT;
}

FolderHandle OpenDeviceLogs(const std::filesystem::path& root, std::string_view serial) {
  FolderHandle repo(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!repo.Ok()) {
    return repo;
  }
  int logs = ::openat(repo.Fd(), "logs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
