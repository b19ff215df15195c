// The contents every release names, each stored once under the SHA-256 of its content (64 lowercase
// hex digits) and framed as the file answer ("BF" and the content). The shared folder holds them
// today; another backend is one more implementation of this interface.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/found.h"

namespace qrv::server {

// An object opened for reading; the caller owns the descriptor.
struct ObjectFile {
  int fd = -1;
  uint64_t size = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Missing when no object has that digest (or the digest is malformed); failed when it cannot be read.
  virtual Found<ObjectFile> Open(const std::string& digest) = 0;
  virtual Found<bool> Exists(const std::string& digest) = 0;
  // Stores what `write` writes to the descriptor it is handed as the object `digest`, whole or not
  // at all. False, with the reason, when it could not be stored.
  virtual bool Put(const std::string& digest, const std::function<bool(int fd)>& write, std::string* error) = 0;
  // True once no object has that digest, also when none had.
  virtual bool Remove(const std::string& digest, std::string* error) = 0;
};

// objects/<first 2 hex>/<64 hex> below `root`, written through objects/tmp/ and renamed into place.
std::unique_ptr<ObjectStore> OpenFolderObjects(const std::filesystem::path& root);

}  // namespace qrv::server
