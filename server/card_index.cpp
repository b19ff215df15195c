#include "card_index.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include "log.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string ToBackslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace

bool DigestFile(const fs::path& path, std::array<unsigned char, 16>* digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) {
      break;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) == 1;
  }
  unsigned int length = 0;
  if (ok) {
    ok = EVP_DigestFinal_ex(ctx, digest->data(), &length) == 1 && length == 16;
  }
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return ok;
}

// Time 0 gives "19700101000000": 14 characters, so the 15th byte stays NUL. A time gmtime_r cannot
// convert gives an all-NUL stamp.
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

std::string EncodeRecord(const CardFile& file) {
  std::string record(kRecordBytes, '\0');
  std::memcpy(record.data(), file.name.data(), std::min(file.name.size(), kNameField - 1));
  record[248] = static_cast<char>(file.size >> 24);
  record[249] = static_cast<char>(file.size >> 16);
  record[250] = static_cast<char>(file.size >> 8);
  record[251] = static_cast<char>(file.size);
  std::memcpy(record.data() + 252, file.stamp.data(), kStampBytes);
  record[267] = file.manifestCheck ? 1 : 0;
  std::memcpy(record.data() + 268, file.digest.data(), 16);
  return record;
}

std::optional<std::string> EncodeListAnswer(const CardList& list) {
  if (list.empty() || list.size() > kMaxListedFiles) {
    return std::nullopt;
  }
  std::string answer;
  answer.reserve(4 + kRecordBytes * list.size());
  answer += 'L';
  answer += '\0';
  answer += static_cast<char>((list.size() >> 8) & 0xFF);
  answer += static_cast<char>(list.size() & 0xFF);
  for (const CardFile& file : list) {
    answer += EncodeRecord(file);
  }
  return answer;
}

CardIndex::CardIndex(fs::path card, fs::path manifestList)
    : card_(std::move(card)), manifestList_(std::move(manifestList)) {}

void CardIndex::ReportOnce(const std::string& key, const std::string& message) {
  if (reported_.insert(key).second) {
    LogLine(message);
  }
}

// Lines "path" or "path|stamp text"; '#' starts a comment line. '|' cannot occur in a card
// file name, so it separates the stamp without any quoting.
CardIndex::ManifestList CardIndex::ReadManifestList() {
  ManifestList entries;
  std::ifstream in(manifestList_, std::ios::binary);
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

std::shared_ptr<const CardList> CardIndex::Refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto manifest = ReadManifestList();
  auto list = std::make_shared<CardList>();
  std::map<std::string, Cached> seen;
  std::error_code ec;
  fs::recursive_directory_iterator it(card_, fs::directory_options::none, ec);
  if (ec) {
    ReportOnce("card:" + ec.message(), "card folder " + card_.string() + ": " + ec.message());
    return list;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      LogLine("card walk stopped: " + ec.message());
      break;
    }
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string relative = path.lexically_relative(card_).generic_string();
    if (!S_ISREG(st.st_mode)) {
      ReportOnce("special:" + relative, "skipped (not a regular file): " + relative);
      continue;
    }
    if (relative.find('\\') != std::string::npos) {
      ReportOnce("backslash:" + relative, "skipped (backslash in name): " + relative);
      continue;
    }
    std::string name = ToBackslashes(relative);
    if (name.size() > kNameField - 1) {
      ReportOnce("long:" + name, "skipped (name longer than 247 bytes): " + name);
      continue;
    }
    if (static_cast<uintmax_t>(st.st_size) > 0xFFFFFFFFu) {
      ReportOnce("big:" + name, "skipped (4 GiB or larger): " + name);
      continue;
    }
    Cached entry;
    auto cached = cache_.find(name);
    bool fresh = cached != cache_.end() && cached->second.size == static_cast<uintmax_t>(st.st_size) &&
                 cached->second.mtimeNs == MtimeNs(st);
    if (fresh) {
      entry = cached->second;
    } else {
      // The stat taken before hashing is what is cached: a change during the hash shows up
      // as a different time at the next walk and the file is hashed again.
      entry.size = static_cast<uintmax_t>(st.st_size);
      entry.mtimeNs = MtimeNs(st);
      if (!DigestFile(path, &entry.digest)) {
        LogLine("skipped (cannot read): " + name);
        continue;
      }
    }
    seen[name] = entry;
    CardFile file;
    file.name = name;
    file.disk = path;
    file.size = static_cast<uint32_t>(st.st_size);
    file.digest = entry.digest;
    file.stamp = StampFromTime(st.st_mtim.tv_sec);
    auto check = manifest.find(name);
    if (check != manifest.end()) {
      file.manifestCheck = true;
      if (check->second) {
        file.stamp = *check->second;
      }
    }
    list->push_back(std::move(file));
  }
  for (const auto& [name, stamp] : manifest) {
    if (seen.count(name) == 0) {
      ReportOnce("unlisted:" + name, "manifest-check.txt names a file not in card/: " + name);
    }
  }
  cache_ = std::move(seen);
  std::sort(list->begin(), list->end(),
            [](const CardFile& a, const CardFile& b) { return a.name < b.name; });
  return list;
}

}  // namespace qrv::server
