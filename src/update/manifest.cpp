/*
 * Finds records by name in a manifest of back-to-back 284-byte records, and writes the manifest
 * whole. Find scans only as far as it must and notes the offset of each name it passes, so a
 * repeated lookup seeks straight to its record. Open must succeed first, and Close drops the index
 * along with the file.
 */
#include "update/manifest.h"

#include <memory>

#include "platform/files.h"
#include "update/partial_file.h"

namespace qrv {

ManifestReader::~ManifestReader() { Close(); }

bool ManifestReader::Open() {
  Close();
  file_ = fs::OpenFile(kManifestName, "rb");
  return file_ != nullptr;
}

void ManifestReader::Close() {
  file_.reset();
  firstOffset_.clear();
  scanned_ = 0;
  scanEnded_ = false;
}

bool ManifestReader::ReadAt(uint64_t offset, FileRecord* record) {
  if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) {
    return false;
  }
  unsigned char bytes[kFileRecordSize];
  if (std::fread(bytes, 1, kFileRecordSize, file_.get()) != kFileRecordSize) {
    return false;
  }
  *record = DecodeRecord(bytes, false);
  return true;
}

bool ManifestReader::Find(const std::string& name, FileRecord* record) {
  if (file_ == nullptr) {
    return false;
  }
  const auto known = firstOffset_.find(name);
  if (known != firstOffset_.end()) {
    return ReadAt(known->second, record);
  }
  if (scanEnded_) {
    return false;
  }
  // ReadAt may have moved the file position since the last scan, so the scan returns to its own
  // place.
  if (std::fseek(file_.get(), static_cast<long>(scanned_), SEEK_SET) != 0) {
    return false;
  }
  unsigned char bytes[kFileRecordSize];
  for (;;) {
    // A tail shorter than a record counts as the end, and later lookups of unknown names then fail
    // without reading.
    if (std::fread(bytes, 1, kFileRecordSize, file_.get()) != kFileRecordSize) {
      scanEnded_ = true;
      return false;
    }
    const uint64_t offset = scanned_;
    scanned_ += kFileRecordSize;
    const FileRecord candidate = DecodeRecord(bytes, false);
    const std::string candidateName = RecordName(candidate);
    // A name that occurs twice keeps its first offset, matching what the scan itself returns.
    firstOffset_.emplace(candidateName, offset);
    if (candidateName == name) {
      *record = candidate;
      return true;
    }
  }
}

bool WriteManifest(const std::vector<FileRecord>& records) {
  const size_t total = records.size() * kFileRecordSize;
  // An empty list still gets one byte, so the null test means only a failed allocation.
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[total > 0 ? total : 1]);
  if (!bytes) {
    return false;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    EncodeRecord(records[i], false, bytes.get() + i * kFileRecordSize);
  }
  return WriteWholeFile(kManifestName, bytes.get(), total) == WholeWrite::kOk;
}

}  // namespace qrv
