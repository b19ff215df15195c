// The index of uploaded logs, over SQL.
#include "store/sql_store.h"

#include <algorithm>

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::FromHex;
using sql::Int;
using sql::Param;
using sql::Row;

namespace {

constexpr char kLogsFolderIndexed[] = "logs-folder-indexed";

}  // namespace

bool SqlLogIndex::AddLogUpload(const LogUploadRow& upload, std::string* error) {
  return Write(
      [&](Connection& db, std::string* why) {
        return db.Run("INSERT INTO log_uploads (serial, path, bytes, received_ms, name) VALUES (?, ?, ?, ?, ?)",
                      {upload.serial, upload.path, upload.bytes, upload.receivedMs, upload.name}, nullptr, nullptr,
                      why);
      },
      error);
}

Found<std::vector<LogUploadRow>> SqlLogIndex::LogUploads(const std::string& serial) {
  return Uploads(std::string(kUploadSelect) + " WHERE serial = ? ORDER BY received_ms, path", {serial});
}

Found<LogUploadRow> SqlLogIndex::FindLogUpload(const std::string& serial, const std::string& path) {
  Found<std::vector<LogUploadRow>> found =
      Uploads(std::string(kUploadSelect) + " WHERE serial = ? AND path = ?", {serial, path});
  if (found.failed()) return Found<LogUploadRow>::Failure(found.error());
  if (found->empty()) return Found<LogUploadRow>::Missing();
  return Found<LogUploadRow>::Of((*found)[0]);
}

Wrote SqlLogIndex::RemoveLogUpload(const std::string& serial, const std::string& path) {
  return Change("DELETE FROM log_uploads WHERE serial = ? AND path = ?", {serial, path});
}

bool SqlLogIndex::IndexLogsOnce(const std::function<std::vector<LogUploadRow>()>& find, size_t* added,
                                std::string* error) {
  return Write(
      [&](Connection& db, std::string* why) {
        *added = 0;
        std::vector<Row> rows;
        if (!db.LockSchema(why) ||
            !db.Run("SELECT value FROM settings WHERE name = ?", {kLogsFolderIndexed}, &rows, nullptr, why)) {
          return false;
        }
        if (!rows.empty()) return true;
        std::vector<LogUploadRow> found = find();
        int64_t inserted = 0;
        if (!sql::InsertRows(
                db, "INSERT INTO log_uploads (serial, path, bytes, received_ms, name)", 5, found.size(),
                [&](size_t i, std::vector<Param>* params) {
                  const LogUploadRow& u = found[i];
                  params->insert(params->end(), {u.serial, u.path, u.bytes, u.receivedMs, u.name});
                },
                " ON CONFLICT (serial, path) DO NOTHING", &inserted, why)) {
          return false;
        }
        *added = static_cast<size_t>(inserted);
        return db.Run("INSERT INTO settings (name, value) VALUES (?, ?)", {kLogsFolderIndexed, std::to_string(*added)},
                      nullptr, nullptr, why);
      },
      error);
}

Found<std::vector<LogUploadRow>> SqlLogIndex::LogUploadsBefore(int64_t beforeMs, size_t limit) {
  return Uploads(std::string(kUploadSelect) + " WHERE received_ms < ? ORDER BY received_ms, serial, path LIMIT " +
                     std::to_string(std::max<size_t>(limit, 1)),
                 {beforeMs});
}

Found<std::vector<LogUploadRow>> SqlLogIndex::Uploads(const std::string& sql, const std::vector<Param>& params) {
  std::vector<Row> rows;
  std::string why;
  if (!Read(sql, params, &rows, &why)) return Found<std::vector<LogUploadRow>>::Failure(why);
  std::vector<LogUploadRow> uploads;
  for (const Row& row : rows) {
    LogUploadRow u;
    u.serial = *row[0];
    u.path = *row[1];
    u.bytes = static_cast<uint64_t>(Int(row[2]));
    u.receivedMs = Int(row[3]);
    u.name = row[4] ? *row[4] : "";
    uploads.push_back(std::move(u));
  }
  return Found<std::vector<LogUploadRow>>::Of(std::move(uploads));
}

}  // namespace qrv::server
