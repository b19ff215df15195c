#include "fleet/log_limits.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "content/log_store.h"
#include "common/names.h"

namespace qrv::server {

namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr size_t kExpireBatch = 500;

// Row first, then the file; false when another instance removed the row first or the store failed.
bool Remove(Store& store, const std::filesystem::path& root, const LogUploadRow& upload) {
  Wrote removed = store.RemoveLogUpload(upload.serial, upload.path);
  if (removed.failed()) {
    LogLine("log logs/" + upload.serial + "/" + upload.path + " kept: the index failed: " + removed.error());
  }
  if (!removed.took()) {
    return false;
  }
  if (!RemoveStoredLog(root, upload.serial, upload.path)) {
    LogLine("log logs/" + upload.serial + "/" + upload.path + " left on disk: " + std::strerror(errno));
  }
  return true;
}

}  // namespace

std::vector<LogRemoval> TrimDeviceLogs(Store& store, const std::filesystem::path& root, const std::string& serial,
                                       const LogLimits& limits, int64_t nowMs, const std::string& keepPath) {
  std::vector<LogRemoval> removed;
  if (limits.retentionDays <= 0 && limits.quotaMb == 0) {
    return removed;
  }
  Found<std::vector<LogUploadRow>> listed = store.LogUploads(serial);
  if (listed.failed()) {
    LogLine("logs of " + serial + " not trimmed: the index failed: " + listed.error());
    return removed;
  }
  const std::vector<LogUploadRow>& uploads = *listed;
  uint64_t total = 0;
  for (const LogUploadRow& u : uploads) total += u.bytes;
  const uint64_t quota = limits.quotaMb * 1024 * 1024;
  const int64_t oldest = nowMs - limits.retentionDays * kDayMs;
  for (const LogUploadRow& u : uploads) {
    if (u.path == keepPath) continue;
    const char* reason = limits.retentionDays > 0 && u.receivedMs < oldest ? "age"
                         : limits.quotaMb > 0 && total > quota             ? "quota"
                                                                           : nullptr;
    if (!reason) continue;
    total -= u.bytes;
    if (Remove(store, root, u)) removed.push_back({u, reason});
  }
  return removed;
}

std::vector<LogRemoval> ExpireLogs(Store& store, const std::filesystem::path& root, const LogLimits& limits,
                                   int64_t nowMs) {
  std::vector<LogRemoval> removed;
  if (limits.retentionDays <= 0) {
    return removed;
  }
  for (;;) {
    Found<std::vector<LogUploadRow>> listed =
        store.LogUploadsBefore(nowMs - limits.retentionDays * kDayMs, kExpireBatch);
    if (listed.failed()) {
      LogLine("logs past the retention not removed: the index failed: " + listed.error());
      break;
    }
    const std::vector<LogUploadRow>& batch = *listed;
    size_t before = removed.size();
    for (const LogUploadRow& u : batch) {
      if (Remove(store, root, u)) removed.push_back({u, "age"});
    }
    // A short batch was the last; one where nothing went means the store refuses removals.
    if (batch.size() < kExpireBatch || removed.size() == before) break;
  }
  return removed;
}

std::vector<LogUploadRow> LogsOnDisk(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<LogUploadRow> found;
  std::error_code ec;
  for (fs::directory_iterator device(root / "logs", ec); !ec && device != fs::directory_iterator();
       device.increment(ec)) {
    std::string serial = device->path().filename().string();
    if (!IsValidSerial(serial) || device->is_symlink(ec) || !device->is_directory(ec)) continue;
    // The iterator never follows a link to a folder; links to files are skipped below.
    for (fs::recursive_directory_iterator it(device->path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (it->is_symlink(ec) || !it->is_regular_file(ec) || name.rfind(".upload-", 0) == 0) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      LogUploadRow row;
      row.serial = serial;
      row.path = it->path().lexically_relative(device->path()).generic_string();
      row.name = row.path;
      row.bytes = static_cast<uint64_t>(st.st_size);
      row.receivedMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      found.push_back(std::move(row));
    }
  }
  return found;
}

std::string DescribeRemoval(const LogRemoval& removal, const LogLimits& limits) {
  std::string why = removal.reason == "age" ? "older than " + std::to_string(limits.retentionDays) + " days"
                                            : "over the device's quota of " + std::to_string(limits.quotaMb) + " MB";
  return "log removed: logs/" + removal.upload.serial + "/" + removal.upload.path + " (" +
         std::to_string(removal.upload.bytes) + " bytes): " + why;
}

}  // namespace qrv::server
