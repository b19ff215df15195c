// Releases and the current one, over SQL.
#include "store/sql_store.h"

#include <algorithm>

#include "common/hex.h"

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::FromHex;
using sql::Int;
using sql::Param;
using sql::Row;

std::optional<int64_t> SqlReleaseRecords::AddRelease(const std::vector<ReleaseFile>& files, int64_t createdMs,
                                                     bool makeCurrent, std::string* error) {
  std::vector<const ReleaseFile*> sorted;
  uint64_t bytes = 0;
  for (const ReleaseFile& f : files) {
    sorted.push_back(&f);
    bytes += f.size;
  }
  std::sort(sorted.begin(), sorted.end(), [](const ReleaseFile* a, const ReleaseFile* b) { return a->name < b->name; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->name == sorted[i - 1]->name) {
      if (error) *error = "two files named " + sorted[i]->name;
      return std::nullopt;
    }
  }
  int64_t id = 0;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        std::vector<Row> rows;
        if (!db.Run("INSERT INTO releases (created_ms, files, bytes) VALUES (?, ?, ?) RETURNING id",
                    {createdMs, static_cast<int64_t>(sorted.size()), bytes}, &rows, nullptr, why) ||
            rows.empty()) {
          return false;
        }
        id = Int(rows[0][0]);
        if (!sql::InsertRows(
                db, "INSERT INTO release_files (release_id, position, name, size, md5, stamp, manifest_check, object)",
                8, sorted.size(),
                [&](size_t i, std::vector<Param>* params) {
                  const ReleaseFile& f = *sorted[i];
                  params->insert(params->end(),
                                 {id, static_cast<int64_t>(i), f.name, f.size, ToHex(f.md5.data(), f.md5.size()),
                                  ToHex(reinterpret_cast<const unsigned char*>(f.stamp.data()), f.stamp.size()),
                                  f.manifestCheck, f.object});
                },
                "", nullptr, why)) {
          return false;
        }
        int64_t changed = 0;
        return !makeCurrent || (db.Run(kSetCurrent, {id}, nullptr, &changed, why) && changed > 0);
      },
      error);
  if (!ok) return std::nullopt;
  return id;
}

Found<std::vector<ReleaseRow>> SqlReleaseRecords::ListReleases() {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT r.id, r.created_ms, r.files, r.bytes, CASE WHEN c.release_id IS NULL THEN 0 ELSE 1 END"
            " FROM releases r LEFT JOIN current_release c ON c.release_id = r.id ORDER BY r.id",
            {}, &rows, &why)) {
    return Found<std::vector<ReleaseRow>>::Failure(why);
  }
  std::vector<ReleaseRow> releases;
  for (const Row& row : rows) {
    ReleaseRow r;
    r.id = Int(row[0]);
    r.createdMs = Int(row[1]);
    r.files = static_cast<uint32_t>(Int(row[2]));
    r.bytes = static_cast<uint64_t>(Int(row[3]));
    r.current = Int(row[4]) != 0;
    releases.push_back(r);
  }
  return Found<std::vector<ReleaseRow>>::Of(std::move(releases));
}

Found<int64_t> SqlReleaseRecords::CurrentRelease() {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT release_id FROM current_release WHERE slot = 1", {}, &rows, &why)) {
    return Found<int64_t>::Failure(why);
  }
  if (rows.empty()) {
    return Found<int64_t>::Missing();
  }
  return Found<int64_t>::Of(Int(rows[0][0]));
}

Wrote SqlReleaseRecords::MakeCurrent(int64_t id) { return Change(kSetCurrent, {id}); }

Found<std::vector<ReleaseFile>> SqlReleaseRecords::ReleaseFiles(int64_t id) {
  using Files = Found<std::vector<ReleaseFile>>;
  std::vector<Row> head;
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT id FROM releases WHERE id = ?", {id}, &head, &why)) {
    return Files::Failure(why);
  }
  if (head.empty()) {
    return Files::Missing();
  }
  if (!Read("SELECT name, size, md5, stamp, manifest_check, object FROM release_files WHERE release_id = ?"
            " ORDER BY position",
            {id}, &rows, &why)) {
    return Files::Failure(why);
  }
  std::vector<ReleaseFile> files;
  files.reserve(rows.size());
  for (const Row& row : rows) {
    ReleaseFile f;
    f.name = *row[0];
    f.size = static_cast<uint32_t>(Int(row[1]));
    FromHex(*row[2], &f.md5);
    FromHex(*row[3], &f.stamp);
    f.manifestCheck = Int(row[4]) != 0;
    f.object = *row[5];
    files.push_back(std::move(f));
  }
  return Files::Of(std::move(files));
}

Wrote SqlReleaseRecords::RemoveRelease(int64_t id, int64_t nowMs, int64_t idleMs) {
  int64_t removed = 0;
  std::string error;
  // The sessions' reference to the release makes a removal racing a new session's insert fail
  // instead of leaving that session without its files.
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        std::vector<Row> rows;
        // A pinned device and a rollout not yet over are listed the release at their next login.
        if (!db.Run(
                "SELECT (SELECT COUNT(*) FROM current_release WHERE release_id = ?) +"
                " (SELECT COUNT(*) FROM sessions s JOIN devices d ON d.serial = s.serial"
                " WHERE s.release_id = ? AND s.last_used_ms >= ? AND d.disabled = 0) +"
                " (SELECT COUNT(*) FROM devices WHERE pinned_release = ?) +"
                " (SELECT COUNT(*) FROM rollouts WHERE release_id = ? AND state IN ('running', 'paused', 'halted'))",
                {id, id, nowMs - idleMs, id, id}, &rows, nullptr, why)) {
          return false;
        }
        if (rows.empty() || Int(rows[0][0]) != 0) return true;
        return db.Run("DELETE FROM sessions WHERE release_id = ?", {id}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM rollout_devices WHERE rollout_id IN (SELECT id FROM rollouts WHERE release_id = ?)",
                      {id}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM rollouts WHERE release_id = ?", {id}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM release_files WHERE release_id = ?", {id}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM releases WHERE id = ?", {id}, nullptr, &removed, why);
      },
      &error);
  return Outcome(ok, removed, error);
}

Found<std::vector<std::string>> SqlReleaseRecords::ReferencedObjects() {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT DISTINCT object FROM release_files ORDER BY object", {}, &rows, &why)) {
    return Found<std::vector<std::string>>::Failure(why);
  }
  std::vector<std::string> objects;
  for (const Row& row : rows) objects.push_back(*row[0]);
  return Found<std::vector<std::string>>::Of(std::move(objects));
}

}  // namespace qrv::server
