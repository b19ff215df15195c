#include "fleet/releases.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "common/hex.h"
#include "content/delta_zstd.h"
#include "content/object_store.h"
#include "fleet/card_index.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr char kLockFile[] = ".publish.lock";
constexpr size_t kReadBytes = 256 * 1024;

// Both digests of one stream.
class Digests {
 public:
  Digests() : md5_(EVP_MD_CTX_new()), sha_(EVP_MD_CTX_new()) {
    ok_ = md5_ && sha_ && EVP_DigestInit_ex(md5_, EVP_md5(), nullptr) == 1 &&
          EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) == 1;
  }
  ~Digests() {
    EVP_MD_CTX_free(md5_);
    EVP_MD_CTX_free(sha_);
  }
  void Update(const char* data, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(md5_, data, n) == 1 && EVP_DigestUpdate(sha_, data, n) == 1;
  }
  bool Finish(std::array<unsigned char, 16>* md5, std::string* shaHex) {
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int md5Length = 0;
    unsigned int shaLength = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(md5_, md5->data(), &md5Length) == 1 && md5Length == 16 &&
          EVP_DigestFinal_ex(sha_, sha, &shaLength) == 1 && shaLength == 32;
    if (ok_) {
      *shaHex = ToHex(sha, shaLength);
    }
    return ok_;
  }

 private:
  EVP_MD_CTX* md5_;
  EVP_MD_CTX* sha_;
  bool ok_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Why a PublishLock just made is not held.
std::string LockFailure(const fs::path& root) {
  return "cannot lock " + (root / kLockFile).string() + ": " + std::strerror(errno);
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino;
}

// Reads the file once: its digests are taken while it is written as a new object, which goes into
// place under its SHA-256 unless that object is already there. Fills size, md5, the default stamp
// and object.
bool StoreObject(ObjectStore& objects, const TreeFile& source, ReleaseFile* file, bool* added, std::string* error) {
  // A link put in the file's place after the walk is not followed out of the tree.
  Descriptor in(::open(source.disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat before {};
  if (in.Get() < 0 || ::fstat(in.Get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    *error = "cannot read " + source.name + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<ObjectWriter> out = objects.Create(error);
  if (!out) {
    return false;
  }
  Digests digests;
  std::vector<char> buffer(kReadBytes);
  uint64_t total = 0;
  if (!out->Write("BF", 2, error)) {
    return false;
  }
  while (true) {
    ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = "cannot read " + source.name + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      break;
    }
    digests.Update(buffer.data(), static_cast<size_t>(n));
    if (!out->Write(buffer.data(), static_cast<size_t>(n), error)) {
      return false;
    }
    total += static_cast<uint64_t>(n);
  }
  struct stat after {};
  if (::fstat(in.Get(), &after) != 0 || !SameVersion(before, after) || total != static_cast<uint64_t>(before.st_size)) {
    *error = source.name + " changed while it was read; publish again once the tree is still";
    return false;
  }
  if (total > 0xFFFFFFFFu) {
    *error = source.name + " is 4 GiB or larger";
    return false;
  }
  std::string sha;
  if (!digests.Finish(&file->md5, &sha)) {
    *error = "cannot digest " + source.name;
    return false;
  }
  file->size = static_cast<uint32_t>(total);
  file->stamp = StampFromTime(before.st_mtim.tv_sec);
  file->object = sha;
  return out->Commit(sha, added, error);
}

// Makes one form of `digest` unless it was made or tried before; one given up on a bound is kept
// empty, so no later publish tries it again. `size` gets the form's size (0: none kept). False,
// with the reason, when the store or the object failed.
bool KeepForm(ObjectStore& objects, const std::string& digest, const std::string& form,
              const std::function<DeltaResult(ByteSink&)>& make, uint64_t* size, bool* made, std::string* error) {
  *size = 0;
  *made = false;
  Found<bool> had = objects.HasForm(digest, form);
  if (had.failed()) {
    *error = had.error();
    return false;
  }
  if (*had) {
    Found<ObjectFile> kept = objects.OpenForm(digest, form);
    if (kept.failed()) {
      *error = kept.error();
      return false;
    }
    if (kept.ok()) {
      *size = kept->size;
      ::close(kept->fd);
    }
    return true;
  }
  std::unique_ptr<FormWriter> out = objects.CreateForm(digest, form, error);
  if (!out) {
    return false;
  }
  DeltaResult result = make(*out);
  if (result.outcome == DeltaOutcome::kFailed) {
    *error = result.error;
    return false;
  }
  if (result.outcome != DeltaOutcome::kMade) {
    out = objects.CreateForm(digest, form, error);  // what was written is dropped
    if (!out) {
      return false;
    }
  }
  if (!out->Commit(error)) {
    return false;
  }
  *made = result.outcome == DeltaOutcome::kMade;
  return true;
}

// Makes what is missing of each file's forms: its answer compressed, and a delta from the newest
// earlier contents of its name. Called before the release is current, so no device asks for a form
// while it is made.
bool MakeForms(Store& store, ObjectStore& objects, const std::vector<ReleaseFile>& files, const FormLimits& limits,
               PublishReport* report) {
  Found<std::vector<ReleaseRow>> rows = store.ListReleases();
  if (rows.failed()) {
    report->error = "cannot read the releases: " + rows.error();
    return false;
  }
  std::sort(rows->begin(), rows->end(), [](const ReleaseRow& a, const ReleaseRow& b) { return a.id > b.id; });
  std::vector<std::map<std::string, ReleaseFile>> earlier;
  for (size_t i = 0; i < rows->size() && earlier.size() < limits.deltaBases; ++i) {
    Found<std::vector<ReleaseFile>> listed = store.ReleaseFiles((*rows)[i].id);
    if (listed.failed()) {
      report->error = "cannot read release " + std::to_string((*rows)[i].id) + ": " + listed.error();
      return false;
    }
    if (listed.missing()) {
      continue;  // removed meanwhile
    }
    std::map<std::string, ReleaseFile>& byName = earlier.emplace_back();
    for (ReleaseFile& file : *listed) {
      byName.emplace(file.name, std::move(file));
    }
  }
  DeltaLimits bounds;
  bounds.level = limits.level;
  bounds.timeLimit = limits.timeLimit;
  std::set<std::string> done;
  for (const ReleaseFile& file : files) {
    if (!done.insert(file.object).second) {
      continue;
    }
    Found<ObjectFile> fresh = objects.Open(file.object);
    if (!fresh.ok()) {
      report->error = "object of " + file.name + (fresh.failed() ? " cannot be read: " + fresh.error() : " is missing");
      return false;
    }
    Descriptor freshFd(fresh->fd);
    const uint64_t whole = uint64_t{file.size} + 2;
    uint64_t smallest = 0;
    bool made = false;
    bounds.maxDeltaBytes = whole - 1;
    auto compress = [&](ByteSink& out) { return MakeZstdForm({freshFd.Get(), 0, file.name}, out, bounds); };
    if (!KeepForm(objects, file.object, kZstdForm, compress, &smallest, &made, &report->error)) {
      return false;
    }
    report->compressed += made ? 1 : 0;
    // No delta may outgrow the smallest whole answer.
    if (smallest == 0) {
      smallest = whole;
    }
    for (const std::map<std::string, ReleaseFile>& release : earlier) {
      auto base = release.find(file.name);
      if (smallest <= 3 || base == release.end() || base->second.md5 == file.md5) {
        continue;
      }
      Found<ObjectFile> old = objects.Open(base->second.object);
      if (old.failed()) {
        report->error = "earlier object of " + file.name + " cannot be read: " + old.error();
        return false;
      }
      if (old.missing()) {
        continue;  // pruned: no device is told to hold it any more
      }
      Descriptor oldFd(old->fd);
      bounds.maxDeltaBytes = smallest - 3;
      auto delta = [&](ByteSink& out) {
        return MakeZstdDelta({oldFd.Get(), 2, file.name + " (earlier)"}, {freshFd.Get(), 2, file.name}, out, bounds,
                             "BF");
      };
      uint64_t size = 0;
      const std::string form = DeltaForm(ToHex(base->second.md5.data(), base->second.md5.size()));
      if (!KeepForm(objects, file.object, form, delta, &size, &made, &report->error)) {
        return false;
      }
      report->deltas += made ? 1 : 0;
    }
  }
  return true;
}

PublishReport PublishLocked(Store& store, const fs::path& root, const fs::path& tree, const fs::path& manifestList,
                            bool makeCurrent, const FormLimits& forms) {
  PublishReport report;
  TreeListing listing = ListTree(tree);
  report.skipped = std::move(listing.skipped);
  if (!listing.error.empty()) {
    report.error = "cannot list " + tree.string() + ": " + listing.error;
    return report;
  }
  if (!listing.unfetchable.empty()) {
    // Refused rather than left out: a release without a file the operator put in the tree would
    // leave every card short of it without a word.
    std::sort(listing.unfetchable.begin(), listing.unfetchable.end());
    report.error =
        tree.string() + " holds " + std::to_string(listing.unfetchable.size()) + " file(s) no updater can install:";
    constexpr size_t kNamed = 20;
    for (size_t i = 0; i < listing.unfetchable.size() && i < kNamed; ++i) {
      report.error += "\n  " + listing.unfetchable[i];
    }
    if (listing.unfetchable.size() > kNamed) {
      report.error += "\n  and " + std::to_string(listing.unfetchable.size() - kNamed) + " more";
    }
    return report;
  }
  if (listing.files.empty()) {
    report.error = tree.string() + " holds no file to list";
    return report;
  }
  if (listing.files.size() > kMaxListedFiles) {
    report.error =
        tree.string() + " holds " + std::to_string(listing.files.size()) + " files; a list carries at most 65535";
    return report;
  }
  ManifestList manifest = ReadManifestList(manifestList);
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(root);
  std::vector<ReleaseFile> files;
  files.reserve(listing.files.size());
  for (const TreeFile& source : listing.files) {
    ReleaseFile file;
    file.name = source.name;
    bool added = false;
    if (!StoreObject(*objects, source, &file, &added, &report.error)) {
      return report;
    }
    auto check = manifest.find(file.name);
    if (check != manifest.end()) {
      file.manifestCheck = true;
      if (check->second) {
        file.stamp = *check->second;
      }
      manifest.erase(check);
    }
    report.bytes += file.size;
    report.newObjects += added ? 1 : 0;
    files.push_back(std::move(file));
  }
  for (const auto& [name, stamp] : manifest) {
    report.skipped.push_back("manifest-check names a file the tree does not list: " + name);
  }
  report.files = files.size();
  if (!MakeForms(store, *objects, files, forms, &report)) {
    report.error = "cannot make the compressed forms: " + report.error;
    return report;
  }
  report.id = store.AddRelease(files, NowMs(), makeCurrent, &report.error);
  if (!report.id && report.error.empty()) {
    report.error = "the store did not take the release";
  }
  return report;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PublishLock::PublishLock(const fs::path& root) {
  fd_ = ::open((root / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    return;
  }
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PublishLock::~PublishLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

PublishReport Publish(Store& store, const fs::path& root, const fs::path& tree, const fs::path& manifestList,
                      bool makeCurrent, const FormLimits& forms) {
  PublishLock lock(root);
  if (!lock.Held()) {
    PublishReport report;
    report.error = LockFailure(root);
    return report;
  }
  return PublishLocked(store, root, tree, manifestList, makeCurrent, forms);
}

PublishReport PublishCardIfNoRelease(Store& store, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root / "card", ec)) {
    return {};
  }
  PublishLock lock(root);
  if (!lock.Held()) {
    PublishReport report;
    report.error = LockFailure(root);
    return report;
  }
  // Checked again under the lock: another instance may have published while this one waited.
  Found<std::vector<ReleaseRow>> releases = store.ListReleases();
  if (releases.failed()) {
    PublishReport report;
    report.error = "cannot read the releases: " + releases.error();
    return report;
  }
  if (!releases->empty()) {
    return {};
  }
  return PublishLocked(store, root, root / "card", root / "manifest-check.txt", true, {});
}

PruneReport Prune(Store& store, const fs::path& root, size_t keep, std::chrono::seconds grace) {
  PruneReport report;
  PublishLock lock(root);
  if (!lock.Held()) {
    report.error = LockFailure(root);
    return report;
  }
  Found<std::vector<ReleaseRow>> listed = store.ListReleases();
  if (listed.failed()) {
    report.error = "cannot read the releases: " + listed.error();
    return report;
  }
  std::vector<ReleaseRow>& releases = *listed;
  std::sort(releases.begin(), releases.end(), [](const ReleaseRow& a, const ReleaseRow& b) { return a.id > b.id; });
  int64_t now = NowMs();
  for (size_t i = keep; i < releases.size(); ++i) {
    if (releases[i].current) {
      continue;
    }
    Wrote removed = store.RemoveRelease(releases[i].id, now, kSessionIdle.count());
    if (removed.failed()) {
      report.error = "cannot remove release " + std::to_string(releases[i].id) + ": " + removed.error();
      return report;
    }
    (removed.took() ? report.removed : report.keptForSessions).push_back(releases[i].id);
  }
  // Without the names the releases keep, every object would look unnamed: none is touched then.
  Found<std::vector<std::string>> named = store.ReferencedObjects();
  if (named.failed()) {
    report.error = "cannot read the objects the releases name: " + named.error();
    return report;
  }
  std::set<std::string> referenced(named->begin(), named->end());
  std::unique_ptr<ObjectStore> objects = OpenFolderObjects(root);
  Found<std::vector<ObjectEntry>> stored = objects->List();
  if (stored.failed()) {
    report.error = stored.error();
    return report;
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const ObjectEntry& object : *stored) {
    if (referenced.count(object.digest) > 0) {
      continue;
    }
    if (std::chrono::seconds(object.modifiedSeconds) + grace > seconds) {
      report.objectsTooYoung += 1;
      continue;
    }
    std::string why;
    if (!objects->Remove(object.digest, &why)) {
      report.error = why;
      continue;
    }
    report.objectsRemoved += 1;
    report.objectBytesRemoved += object.size;
  }
  objects->RemoveAbandoned(grace);
  return report;
}

}  // namespace qrv::server
