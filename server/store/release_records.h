// The store's releases: immutable file lists, one of them current.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/file_record.h"

#include "common/found.h"

namespace qrv::server {

// One file of a release, as the updater is told of it, and where its content lies.
struct ReleaseFile {
  std::string name;  // relative, backslash-separated, at most 247 bytes
  uint32_t size = 0;
  std::array<unsigned char, 16> md5{};
  std::array<char, kStampBytes> stamp{};
  bool manifestCheck = false;
  std::string object;  // SHA-256 of the content, 64 hex digits: its name in the object folder
};

struct ReleaseRow {
  int64_t id = 0;
  int64_t createdMs = 0;
  uint32_t files = 0;
  uint64_t bytes = 0;
  bool current = false;
};

class ReleaseRecords {
 public:
  virtual ~ReleaseRecords() = default;

  // Releases are immutable once added. AddRelease stores the files and the row in one
  // transaction and, with makeCurrent, makes it current in the same one; the new id or none.
  virtual std::optional<int64_t> AddRelease(const std::vector<ReleaseFile>& files, int64_t createdMs, bool makeCurrent,
                                            std::string* error) = 0;
  virtual Found<std::vector<ReleaseRow>> ListReleases() = 0;
  // Missing while no release was ever made current.
  virtual Found<int64_t> CurrentRelease() = 0;
  // Nothing for an unknown release.
  virtual Wrote MakeCurrent(int64_t id) = 0;
  // The files in list order (byte-wise by name); missing for an unknown release.
  virtual Found<std::vector<ReleaseFile>> ReleaseFiles(int64_t id) = 0;
  // Removes a release that is neither current nor the release of a live session; nothing otherwise.
  virtual Wrote RemoveRelease(int64_t id, int64_t nowMs, int64_t idleMs) = 0;
  // Every object some release still names.
  virtual Found<std::vector<std::string>> ReferencedObjects() = 0;
};

}  // namespace qrv::server
