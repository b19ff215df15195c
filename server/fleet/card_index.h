// The files of a card tree as the updater is told of them: which files a tree lists, under which
// names and stamps, and the list answer's bytes.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

constexpr size_t kMaxListedFiles = 65535;

// A regular file of the tree that the listing rules keep.
struct TreeFile {
  std::string name;  // relative, backslash-separated, at most 247 bytes
  std::filesystem::path disk;
};

struct TreeListing {
  std::vector<TreeFile> files;           // byte-wise by name
  std::vector<std::string> skipped;      // one line per file left out, and why
  std::vector<std::string> unfetchable;  // "name: why" for every file no updater could install
  std::string error;                     // the tree cannot be walked at all
};

// Why no updater could install a file of this card name and size, or empty when one can.
std::string WhyUnfetchable(const std::string& name, uint64_t size);

// Walks `tree` without following links. Left out: links and other special files and names
// holding a '\'. A regular file WhyUnfetchable turns down goes to `unfetchable`, not `files`.
TreeListing ListTree(const std::filesystem::path& tree);

// The manifest-check file: card name ('\'-separated) -> the stamp given there, or none (the
// file's time is used). A missing file is an empty list.
using ManifestList = std::map<std::string, std::optional<std::array<char, kStampBytes>>>;
ManifestList ReadManifestList(const std::filesystem::path& file);

// The 284-byte wire record: name NUL-padded, size big-endian, stamp, manifestCheck, digest.
std::string EncodeRecord(const ReleaseFile& file);
// 'L', a zero byte, the count big-endian, the records; none for an empty list or one of more
// than 65535 files, which the 16-bit count cannot carry.
std::optional<std::string> EncodeListAnswer(const std::vector<ReleaseFile>& list);
// The default stamp: the modification time in UTC as "YYYYMMDDhhmmss", NUL-padded to 15 bytes.
std::array<char, kStampBytes> StampFromTime(int64_t mtimeSeconds);

}  // namespace qrv::server
