// The manifest "ver.dat": the records of the last run that fetched files, size little-endian,
// 284 bytes each, no header.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>
#include "platform/files.h"
#include "update/protocol.h"

namespace qrv {

constexpr wchar_t kManifestName[] = L"ver.dat";

// The manifest held open for lookups through one run's file loop.
class ManifestReader {
 public:
  ManifestReader() = default;
  ~ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  // False when "ver.dat" is missing or cannot be opened; every lookup then finds nothing.
  bool Open();
  bool IsOpen() const { return file_ != nullptr; }
  // The first record whose name equals `name` (bytes up to the NUL, case-sensitive). A trailing
  // piece shorter than a record is never matched.
  bool Find(const std::string& name, FileRecord* record);
  void Close();

 private:
  bool ReadAt(uint64_t offset, FileRecord* record);

  fs::FilePtr file_;
  // Each name's first offset as far as the file has been read: the file is read once however
  // many lookups a run makes, yet every answer is the first match from the start.
  std::unordered_map<std::string, uint64_t> firstOffset_;
  uint64_t scanned_ = 0;
  bool scanEnded_ = false;
};

// Replaces "ver.dat" with `records` in order; false (and the old file kept) when it cannot be
// written whole.
bool WriteManifest(const std::vector<FileRecord>& records);

}  // namespace qrv
