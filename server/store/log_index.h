// The store's index of uploaded logs: one row per file stored below logs/<serial>/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/found.h"

namespace qrv::server {

struct LogUploadRow {
  std::string serial;
  // Where the file lies below logs/<serial>/, '/'-separated: unique per device. It differs from
  // `name` when an earlier upload already took that name (see StoredLogName).
  std::string path;
  uint64_t bytes = 0;
  int64_t receivedMs = 0;
  // The folder the device announced and the file name it sent, '/'-separated; "" in rows written
  // before names were kept apart from paths (then `path` is the name).
  std::string name;
};

class LogIndex {
 public:
  virtual ~LogIndex() = default;

  // Adding a path the device already has fails.
  virtual bool AddLogUpload(const LogUploadRow& upload, std::string* error) = 0;
  // Oldest first (by time received, then path).
  virtual Found<std::vector<LogUploadRow>> LogUploads(const std::string& serial) = 0;
  virtual Found<LogUploadRow> FindLogUpload(const std::string& serial, const std::string& path) = 0;
  // Took only for the call that removed the row, so of instances racing one removes the file.
  virtual Wrote RemoveLogUpload(const std::string& serial, const std::string& path) = 0;
  // Logs stored before they were indexed: `find` is called once per database, the first time,
  // and what it finds is indexed (paths already indexed are kept as they are).
  virtual bool IndexLogsOnce(const std::function<std::vector<LogUploadRow>()>& find, size_t* added,
                             std::string* error) = 0;
  // Every device's uploads received before `beforeMs`, oldest first, at most `limit`.
  virtual Found<std::vector<LogUploadRow>> LogUploadsBefore(int64_t beforeMs, size_t limit) = 0;
};

}  // namespace qrv::server
