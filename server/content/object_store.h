// The contents every release names, each stored once under the SHA-256 of its content (64 lowercase
// hex digits) and framed as the file answer ("BF" and the content). The shared folder holds them
// today; another backend is one more implementation of this interface.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/found.h"

namespace qrv::server {

// An object opened for reading; the caller owns the descriptor.
struct ObjectFile {
  int fd = -1;
  uint64_t size = 0;
};

struct ObjectEntry {
  std::string digest;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;  // Unix time of its last write or reuse
};

// Bytes taken in order; false, with the reason, once they cannot be.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const char* data, size_t size, std::string* error) = 0;
};

// A new object as it is written; it is named only once complete, so a reader never sees a part.
// Dropped unless committed.
class ObjectWriter : public ByteSink {
 public:
  // Puts it in place as `digest`, durably. An object already there of the same size is kept, its
  // time refreshed (so a prune elsewhere leaves it to the release about to name it), and `added`
  // is false.
  virtual bool Commit(const std::string& digest, bool* added, std::string* error) = 0;
};

// Forms kept beside an object, each made from it once when a release naming it is published:
// kZstdForm is the whole answer compressed, DeltaForm(md5) the answer's frame and a delta that
// rebuilds the content from the content of that MD5. An empty form records that it was tried and
// is not worth sending.
inline constexpr char kZstdForm[] = "zst";
inline std::string DeltaForm(const std::string& baseMd5Hex) { return "delta-" + baseMd5Hex; }

// A form as it is written, unseen until committed; dropped unless committed.
class FormWriter : public ByteSink {
 public:
  // Puts it in place beside its object, durably, replacing any earlier one.
  virtual bool Commit(std::string* error) = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Missing when no object has that digest (or the digest is malformed); failed when it cannot be read.
  virtual Found<ObjectFile> Open(const std::string& digest) = 0;
  virtual Found<bool> Exists(const std::string& digest) = 0;
  // None, with the reason, when nothing can be written.
  virtual std::unique_ptr<ObjectWriter> Create(std::string* error) = 0;
  // Missing when the form was never made or was tried and not kept (empty); failed when it
  // cannot be read. Never a form of another object.
  virtual Found<ObjectFile> OpenForm(const std::string& digest, const std::string& form) = 0;
  // Whether the form was made or tried, so a publish makes each only once.
  virtual Found<bool> HasForm(const std::string& digest, const std::string& form) = 0;
  // None, with the reason, when nothing can be written (no such object, a name no form has).
  virtual std::unique_ptr<FormWriter> CreateForm(const std::string& digest, const std::string& form,
                                                 std::string* error) = 0;
  // True once no object has that digest, also when none had; its forms go with it, first.
  virtual bool Remove(const std::string& digest, std::string* error) = 0;
  // Every object; failed when the store cannot be read (one never written to lists nothing).
  virtual Found<std::vector<ObjectEntry>> List() = 0;
  // Writes never committed (a publish that died) older than `age` are removed.
  virtual void RemoveAbandoned(std::chrono::seconds age) = 0;
};

// objects/<first 2 hex>/<64 hex> below `root`, written through objects/tmp/.
std::unique_ptr<ObjectStore> OpenFolderObjects(const std::filesystem::path& root);
// Where the folder store keeps `digest`; none unless it is 64 lowercase hex digits.
std::optional<std::filesystem::path> ObjectPath(const std::filesystem::path& root, const std::string& digest);

}  // namespace qrv::server
