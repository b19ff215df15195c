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

}  // namespace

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
    if (name.size() > kRecordNameBytes - 1) {
      listing.skipped.push_back("skipped (name longer than 247 bytes): " + name);
      continue;
    }
    if (static_cast<uintmax_t>(st.st_size) > 0xFFFFFFFFu) {
      listing.skipped.push_back("skipped (4 GiB or larger): " + name);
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
