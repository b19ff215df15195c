// The object store in the shared folder: one file per object, never changed once in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "content/object_store.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr char kObjects[] = "objects";
constexpr char kTemporary[] = "tmp";

bool IsDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SyncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool IsForm(const std::string& form) {
  if (form == kZstdForm) return true;
  const std::string delta = DeltaForm("");
  return form.size() == delta.size() + 32 && form.compare(0, delta.size(), delta) == 0 &&
         form.find_first_not_of("0123456789abcdef", delta.size()) == std::string::npos;
}

// A file in objects/tmp written in full, then synced and renamed into place, so a reader sees all
// of it or nothing; removed unless placed.
class Temporary {
 public:
  Temporary(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool Write(const char* data, size_t size, std::string* error) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = Reason("cannot write object");
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    return true;
  }

  uint64_t Written() const { return written_; }

  // `objects` is synced too when the target's shard was new.
  bool Place(const fs::path& target, const fs::path& objects, bool newShard, std::string* error) {
    bool closed = ::fsync(fd_) == 0;
    closed = ::close(fd_) == 0 && closed;
    fd_ = -1;
    if (!closed) {
      *error = Reason("cannot write object");
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      *error = Reason("cannot store " + target.filename().string());
      return false;
    }
    path_.clear();
    if (!SyncFolder(target.parent_path()) || (newShard && !SyncFolder(objects))) {
      *error = "cannot sync " + target.parent_path().string();
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  int fd_;
  uint64_t written_ = 0;
};

std::unique_ptr<Temporary> CreateTemporary(const fs::path& objects, const char* kind, std::string* error) {
  fs::path folder = objects / kTemporary;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder.string() + ": " + ec.message();
    return nullptr;
  }
  std::string temporary = (folder / (std::string(kind) + "-XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot write to " + folder.string());
    return nullptr;
  }
  // Group-readable, so a front such as nginx in the server's group can send objects itself.
  ::fchmod(fd, 0640);
  return std::make_unique<Temporary>(temporary, fd);
}

class FolderWriter : public ObjectWriter {
 public:
  FolderWriter(fs::path objects, std::unique_ptr<Temporary> file)
      : objects_(std::move(objects)), file_(std::move(file)) {}

  bool Write(const char* data, size_t size, std::string* error) override { return file_->Write(data, size, error); }

  bool Commit(const std::string& digest, bool* added, std::string* error) override {
    if (!IsDigest(digest)) {
      *error = "not a SHA-256 digest: " + digest;
      return false;
    }
    fs::path target = objects_ / digest.substr(0, 2) / digest;
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        static_cast<uint64_t>(existing.st_size) == file_->Written()) {
      // Reused: its fresh time keeps a prune elsewhere from taking it before the release commits.
      ::utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
      *added = false;
      return true;
    }
    std::error_code ec;
    bool newShard = fs::create_directory(target.parent_path(), ec);
    if (ec) {
      *error = "cannot store object " + digest + ": " + ec.message();
      return false;
    }
    if (!file_->Place(target, objects_, newShard, error)) return false;
    *added = true;
    return true;
  }

 private:
  fs::path objects_;
  std::unique_ptr<Temporary> file_;
};

class FolderFormWriter : public FormWriter {
 public:
  FolderFormWriter(fs::path objects, fs::path target, std::unique_ptr<Temporary> file)
      : objects_(std::move(objects)), target_(std::move(target)), file_(std::move(file)) {}

  bool Write(const char* data, size_t size, std::string* error) override { return file_->Write(data, size, error); }
  bool Commit(std::string* error) override { return file_->Place(target_, objects_, false, error); }

 private:
  fs::path objects_;
  fs::path target_;
  std::unique_ptr<Temporary> file_;
};

class FolderObjects : public ObjectStore {
 public:
  explicit FolderObjects(fs::path root) : objects_(std::move(root) / kObjects) {}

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

  std::unique_ptr<ObjectWriter> Create(std::string* error) override {
    std::unique_ptr<Temporary> file = CreateTemporary(objects_, "publish", error);
    if (!file) return nullptr;
    return std::make_unique<FolderWriter>(objects_, std::move(file));
  }

  Found<ObjectFile> OpenForm(const std::string& digest, const std::string& form) override {
    if (!IsDigest(digest) || !IsForm(form)) return Found<ObjectFile>::Missing();
    const std::string name = digest + "." + form;
    int fd = ::open(FormPath(digest, form).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return Found<ObjectFile>::Missing();
      return Found<ObjectFile>::Failure(Reason("form " + name));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::string why = S_ISREG(st.st_mode) ? Reason("form " + name) : "form " + name + " is no file";
      ::close(fd);
      return Found<ObjectFile>::Failure(why);
    }
    if (st.st_size == 0) {
      ::close(fd);
      return Found<ObjectFile>::Missing();
    }
    return Found<ObjectFile>::Of({fd, static_cast<uint64_t>(st.st_size)});
  }

  Found<bool> HasForm(const std::string& digest, const std::string& form) override {
    if (!IsDigest(digest) || !IsForm(form)) return Found<bool>::Of(false);
    struct stat st {};
    if (::lstat(FormPath(digest, form).c_str(), &st) == 0) return Found<bool>::Of(S_ISREG(st.st_mode));
    if (errno == ENOENT) return Found<bool>::Of(false);
    return Found<bool>::Failure(Reason("form " + digest + "." + form));
  }

  std::unique_ptr<FormWriter> CreateForm(const std::string& digest, const std::string& form,
                                         std::string* error) override {
    if (!IsDigest(digest) || !IsForm(form)) {
      *error = "no form " + form + " of " + digest;
      return nullptr;
    }
    Found<bool> object = Exists(digest);
    if (!object.ok() || !*object) {
      *error = object.failed() ? object.error() : "no object " + digest + " to keep a form of";
      return nullptr;
    }
    std::unique_ptr<Temporary> file = CreateTemporary(objects_, "form", error);
    if (!file) return nullptr;
    return std::make_unique<FolderFormWriter>(objects_, FormPath(digest, form), std::move(file));
  }

  bool Remove(const std::string& digest, std::string* error) override {
    if (!IsDigest(digest)) return true;
    // Forms first: an object is never left gone with its forms still there.
    const std::string prefix = digest + ".";
    std::error_code ec;
    for (fs::directory_iterator it(PathOf(digest).parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0 && IsForm(name.substr(prefix.size())) &&
          ::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
        *error = Reason("cannot remove form " + name);
        return false;
      }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      *error = "cannot read " + PathOf(digest).parent_path().string() + ": " + ec.message();
      return false;
    }
    if (::unlink(PathOf(digest).c_str()) == 0 || errno == ENOENT) return true;
    *error = Reason("cannot remove object " + digest);
    return false;
  }

  Found<std::vector<ObjectEntry>> List() override {
    std::vector<ObjectEntry> entries;
    std::error_code ec;
    for (fs::directory_iterator shard(objects_, ec); !ec && shard != fs::directory_iterator(); shard.increment(ec)) {
      std::string name = shard->path().filename().string();
      std::error_code kind;
      if (name.size() != 2 || !fs::is_directory(shard->symlink_status(kind))) continue;
      std::error_code inner;
      for (fs::directory_iterator it(shard->path(), inner); !inner && it != fs::directory_iterator();
           it.increment(inner)) {
        std::string digest = it->path().filename().string();
        struct stat st {};
        if (!IsDigest(digest) || digest.compare(0, 2, name) != 0 || ::lstat(it->path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
          continue;
        }
        entries.push_back({digest, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)});
      }
      if (inner)
        return Found<std::vector<ObjectEntry>>::Failure("cannot read " + shard->path().string() + ": " +
                                                        inner.message());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Found<std::vector<ObjectEntry>>::Failure("cannot read " + objects_.string() + ": " + ec.message());
    }
    return Found<std::vector<ObjectEntry>>::Of(std::move(entries));
  }

  void RemoveAbandoned(std::chrono::seconds age) override {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::error_code ec;
    for (fs::directory_iterator it(objects_ / kTemporary, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          std::chrono::seconds(st.st_mtim.tv_sec) + age <= now) {
        ::unlink(it->path().c_str());
      }
    }
  }

 private:
  fs::path PathOf(const std::string& digest) const { return objects_ / digest.substr(0, 2) / digest; }
  fs::path FormPath(const std::string& digest, const std::string& form) const {
    return objects_ / digest.substr(0, 2) / (digest + "." + form);
  }

  fs::path objects_;
};

}  // namespace

std::unique_ptr<ObjectStore> OpenFolderObjects(const fs::path& root) { return std::make_unique<FolderObjects>(root); }

std::optional<fs::path> ObjectPath(const fs::path& root, const std::string& digest) {
  if (!IsDigest(digest)) {
    return std::nullopt;
  }
  return root / kObjects / digest.substr(0, 2) / digest;
}

}  // namespace qrv::server
