#include "fleet/card_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

std::string ToBackslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// What the updater's file answer can carry: the listed size plus the 2-byte frame must not wrap
// its 32-bit limit, which would turn down every file of the list, not only this one.
constexpr uint64_t kMaxFetchableSize = 0xFFFFFFFFull - 2;

}  // namespace

std::string WhyUnfetchable(const std::string& name, uint64_t size) {
  if (size == 0) {
    return "empty: a file answer of its 2-byte frame alone is refused, so an empty file is never installed";
  }
  if (size > kMaxFetchableSize) {
    return "larger than 4294967293 bytes, which the 32-bit size and its frame cannot carry";
  }
  if (name.size() > kRecordNameBytes - 1) {
    return "name longer than 247 bytes";
  }
  for (unsigned char c : name) {
    // The updater refuses control characters and ':' in a name; Windows cannot create the rest.
    if (c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c) != nullptr) {
      return "name holds a character a card file cannot have (control character or one of : * ? \" < > |)";
    }
  }
  return {};
}

std::array<char, kStampBytes> StampFromTime(int64_t mtimeSeconds) {
  std::array<char, kStampBytes> stamp{};
  time_t t = static_cast<time_t>(mtimeSeconds);
  struct tm utc {};
  if (gmtime_r(&t, &utc) == nullptr) {
    return stamp;
  }
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  std::memcpy(stamp.data(), text, std::min(n, stamp.size()));
  return stamp;
}

std::string EncodeRecord(const ReleaseFile& file) {
  FileRecord record{};
  std::memcpy(record.name, file.name.data(), std::min(file.name.size(), kRecordNameBytes - 1));
  record.size = file.size;
  std::memcpy(record.stamp, file.stamp.data(), kStampBytes);
  record.manifestCheck = file.manifestCheck ? 1 : 0;
  std::memcpy(record.digest, file.md5.data(), kDigestBytes);
  std::string wire(kFileRecordSize, '\0');
  qrv::EncodeRecord(record, /*bigEndian=*/true, reinterpret_cast<unsigned char*>(wire.data()));
  return wire;
}

std::optional<std::string> EncodeListAnswer(const std::vector<ReleaseFile>& list) {
  if (list.empty() || list.size() > kMaxListedFiles) {
    return std::nullopt;
  }
  std::string answer;
  answer.reserve(4 + kFileRecordSize * list.size());
  answer += 'L';
  answer += '\0';
  answer += static_cast<char>((list.size() >> 8) & 0xFF);
  answer += static_cast<char>(list.size() & 0xFF);
  for (const ReleaseFile& file : list) {
    answer += EncodeRecord(file);
  }
  return answer;
}

// Lines "path" or "path|stamp text"; '#' starts a comment line. '|' cannot occur in a card
// file name, so it separates the stamp without any quoting.
ManifestList ReadManifestList(const fs::path& file) {
  ManifestList entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::optional<std::array<char, kStampBytes>> stamp;
    size_t bar = line.find('|');
    if (bar != std::string::npos) {
      stamp.emplace();
      stamp->fill('\0');
      std::string text = line.substr(bar + 1);
      std::memcpy(stamp->data(), text.data(), std::min(text.size(), kStampBytes));
      line.resize(bar);
    }
    entries[ToBackslashes(line)] = stamp;
  }
  return entries;
}

TreeListing ListTree(const fs::path& tree) {
  TreeListing listing;
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  if (ec) {
    listing.error = tree.string() + ": " + ec.message();
    return listing;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      listing.error = "walk stopped: " + ec.message();
      return listing;
    }
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string relative = path.lexically_relative(tree).generic_string();
    if (!S_ISREG(st.st_mode)) {
      listing.skipped.push_back("skipped (not a regular file): " + relative);
      continue;
    }
    if (relative.find('\\') != std::string::npos) {
      listing.skipped.push_back("skipped (backslash in name): " + relative);
      continue;
    }
    std::string name = ToBackslashes(relative);
    std::string why = WhyUnfetchable(name, static_cast<uint64_t>(st.st_size));
    if (!why.empty()) {
      listing.unfetchable.push_back(name + ": " + why);
      continue;
    }
    listing.files.push_back({std::move(name), path});
  }
  if (ec) {
    listing.error = "walk stopped: " + ec.message();
  }
  // std::string compares as unsigned bytes, which is the order the updater expects.
  std::sort(listing.files.begin(), listing.files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
  return listing;
}

}  // namespace qrv::server
