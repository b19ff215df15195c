// How long and how much of each device's uploaded logs the server keeps. Whatever goes is named
// to the caller, so the operator's log says what was removed and why.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

struct LogLimits {
  int64_t retentionDays = 0;  // 0: kept whatever their age
  uint64_t quotaMb = 0;       // per device; 0: no quota
};

struct LogRemoval {
  LogUploadRow upload;
  std::string reason;  // "age" or "quota"
};

// The device's uploads beyond the limits, oldest first, except `keepPath` (the upload just
// stored, kept even when it alone is over the quota). The index row goes first, so of instances
// racing one removes the file and an index row never names a file that is gone.
std::vector<LogRemoval> TrimDeviceLogs(Store& store, const std::filesystem::path& root, const std::string& serial,
                                       const LogLimits& limits, int64_t nowMs, const std::string& keepPath);

// Every device's uploads older than the retention.
std::vector<LogRemoval> ExpireLogs(Store& store, const std::filesystem::path& root, const LogLimits& limits,
                                   int64_t nowMs);

// Every upload lying under logs/<serial>/ (no temporary file, nothing reached through a link), as
// index rows: received when last modified, sent under the name it has.
std::vector<LogUploadRow> LogsOnDisk(const std::filesystem::path& root);

// "log removed: logs/<serial>/<path> (N bytes): <why>" for the server's log.
std::string DescribeRemoval(const LogRemoval& removal, const LogLimits& limits);

}  // namespace qrv::server
