// The files that belong on every card: DIR/card/ walked into the list the updater receives,
// with digests cached by size and modification time so a request costs one stat per file.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store.h"

namespace qrv::server {

constexpr size_t kRecordBytes = 284;
constexpr size_t kNameField = 248;
constexpr size_t kMaxListedFiles = 65535;

struct CardFile {
  std::string name;  // relative, backslash-separated, at most 247 bytes
  std::filesystem::path disk;
  uint32_t size = 0;
  std::array<unsigned char, 16> digest{};
  std::array<char, kStampBytes> stamp{};
  bool manifestCheck = false;
};

using CardList = std::vector<CardFile>;

class CardIndex {
 public:
  // `card`: the tree to list; `manifestList`: the optional file naming the manifest-judged files.
  CardIndex(std::filesystem::path card, std::filesystem::path manifestList);

  // Walks the tree again, hashing only files whose size or time changed since the last walk.
  // The list is sorted byte-wise by name.
  std::shared_ptr<const CardList> Refresh();

 private:
  struct Cached {
    uintmax_t size = 0;
    int64_t mtimeNs = 0;
    std::array<unsigned char, 16> digest{};
  };

  // Name -> stamp given in the file, or none (the file's time is used).
  using ManifestList = std::map<std::string, std::optional<std::array<char, kStampBytes>>>;
  ManifestList ReadManifestList();
  void ReportOnce(const std::string& key, const std::string& message);

  std::filesystem::path card_;
  std::filesystem::path manifestList_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
  std::set<std::string> reported_;
};

// The 284-byte wire record: name NUL-padded, size big-endian, stamp, manifestCheck, digest.
std::string EncodeRecord(const CardFile& file);
// 'L', a zero byte, the count big-endian, the records; none for an empty list or one of more
// than 65535 files, which the 16-bit count cannot carry.
std::optional<std::string> EncodeListAnswer(const CardList& list);
// MD5 of a file's content read in pieces; false when it cannot be read.
bool DigestFile(const std::filesystem::path& path, std::array<unsigned char, 16>* digest);
// The default stamp: the modification time in UTC as "YYYYMMDDhhmmss", NUL-padded to 15 bytes.
std::array<char, kStampBytes> StampFromTime(int64_t mtimeSeconds);

}  // namespace qrv::server
