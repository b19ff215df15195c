// The object store in the shared folder: one file per object, never changed once in place.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hex.h"
#include "content/object_store.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

bool IsDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

class FolderObjects : public ObjectStore {
 public:
  explicit FolderObjects(fs::path root) : objects_(std::move(root) / "objects") {}

  Found<ObjectFile> Open(const std::string& digest) override {
    if (!IsDigest(digest)) return Found<ObjectFile>::Missing();
    int fd = ::open(PathOf(digest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return Found<ObjectFile>::Missing();
      return Found<ObjectFile>::Failure(Reason("object " + digest));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::string why = S_ISREG(st.st_mode) ? Reason("object " + digest) : "object " + digest + " is no file";
      ::close(fd);
      return Found<ObjectFile>::Failure(why);
    }
    return Found<ObjectFile>::Of({fd, static_cast<uint64_t>(st.st_size)});
  }

  Found<bool> Exists(const std::string& digest) override {
    if (!IsDigest(digest)) return Found<bool>::Of(false);
    struct stat st {};
    if (::lstat(PathOf(digest).c_str(), &st) == 0) return Found<bool>::Of(S_ISREG(st.st_mode));
    if (errno == ENOENT) return Found<bool>::Of(false);
    return Found<bool>::Failure(Reason("object " + digest));
  }

  bool Put(const std::string& digest, const std::function<bool(int fd)>& write, std::string* error) override {
    if (!IsDigest(digest)) {
      *error = "not a SHA-256 digest: " + digest;
      return false;
    }
    fs::path target = PathOf(digest);
    fs::path temporary = objects_ / "tmp";
    std::error_code ec;
    fs::create_directories(temporary, ec);
    fs::create_directories(target.parent_path(), ec);
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
      *error = "no random bytes for a temporary name";
      return false;
    }
    temporary /= digest + "." + ToHex(random, sizeof random);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = Reason("cannot create " + temporary.string());
      return false;
    }
    bool written = write(fd);
    if (!written) *error = "the content could not be written";
    bool synced = written && ::fsync(fd) == 0;
    if (written && !synced) *error = Reason("cannot sync " + temporary.string());
    bool closed = ::close(fd) == 0;
    if (synced && !closed) *error = Reason("cannot close " + temporary.string());
    // The same digest is the same content: a rename over an object already there changes nothing.
    bool placed = synced && closed && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (synced && closed && !placed) *error = Reason("cannot put " + target.string() + " in place");
    if (!placed) ::unlink(temporary.c_str());
    return placed;
  }

  bool Remove(const std::string& digest, std::string* error) override {
    if (!IsDigest(digest)) return true;
    if (::unlink(PathOf(digest).c_str()) == 0 || errno == ENOENT) return true;
    *error = Reason("cannot remove object " + digest);
    return false;
  }

 private:
  fs::path PathOf(const std::string& digest) const { return objects_ / digest.substr(0, 2) / digest; }

  fs::path objects_;
};

}  // namespace

std::unique_ptr<ObjectStore> OpenFolderObjects(const fs::path& root) { return std::make_unique<FolderObjects>(root); }

}  // namespace qrv::server
