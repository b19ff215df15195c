// The 284-byte description of one card file, as the update server sends it and the manifest
// keeps it: the one definition of its layout, for the updater and the reference server alike.
// Self-contained on purpose, so the server can use it without the rest of the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrv {

constexpr size_t kFileRecordSize = 284;
constexpr size_t kRecordNameBytes = 248;
constexpr size_t kStampBytes = 15;
constexpr size_t kDigestBytes = 16;
constexpr size_t kRecordSizeOffset = 248;

// One file of the card. `size` is native here; the wire carries it big-endian, the manifest
// little-endian.
struct FileRecord {
  char name[kRecordNameBytes];
  uint32_t size;
  uint8_t stamp[kStampBytes];
  uint8_t manifestCheck;
  uint8_t digest[kDigestBytes];
};
static_assert(sizeof(FileRecord) == kFileRecordSize, "FileRecord must stay 284 bytes");
static_assert(offsetof(FileRecord, size) == 248 && offsetof(FileRecord, stamp) == 252 &&
                  offsetof(FileRecord, manifestCheck) == 267 && offsetof(FileRecord, digest) == 268,
              "FileRecord layout");

// One record's 284 bytes with `size` in the given byte order: big-endian on the wire,
// little-endian in the manifest.
inline void EncodeRecord(const FileRecord& record, bool bigEndian, unsigned char* out) {
  std::memcpy(out, &record, kFileRecordSize);
  const uint32_t size = record.size;
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    out[kRecordSizeOffset + i] = static_cast<unsigned char>(size >> shift);
  }
}

inline FileRecord DecodeRecord(const unsigned char* in, bool bigEndian) {
  FileRecord record;
  std::memcpy(&record, in, kFileRecordSize);
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    size |= static_cast<uint32_t>(in[kRecordSizeOffset + i]) << shift;
  }
  record.size = size;
  return record;
}

}  // namespace qrv
