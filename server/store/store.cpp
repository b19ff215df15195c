#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "fleet/devices.h"
#include "common/hex.h"
#include "common/names.h"
#include "store/sql.h"

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::Dialect;
using sql::Param;
using sql::Row;

namespace {

// SQLite connections are cheap and each serves one thread; PostgreSQL ones are server processes.
constexpr size_t kSqlitePoolSize = 32;
constexpr size_t kPostgresPoolSize = 8;
// Rows per INSERT in bulk writes: few round trips, well under either database's parameter limit.
constexpr size_t kRowsPerInsert = 400;
// A session's last use is written only when older than this (or a quarter of the idle limit), so
// the requests of a busy session are reads.
constexpr int64_t kTouchAfterMs = 60 * 1000;
constexpr char kDevicesFolderImported[] = "devices-folder-imported";
constexpr char kLogsFolderIndexed[] = "logs-folder-indexed";
constexpr char kAdminPassword[] = "admin-password";
// Told, at commit, of every device disabled or removed, so other instances drop what they cached.
constexpr char kDeviceChannel[] = "qrv_device_changes";

// A device's activity row may come from a refused login, before the device was ever seen.
constexpr char kFirstSeenKept[] =
    " first_seen_ms = CASE WHEN device_activity.first_seen_ms = 0 THEN excluded.first_seen_ms"
    " ELSE device_activity.first_seen_ms END";

// The schema, one step per entry, never edited once shipped: a database records how many it has.
// "{id}" is an auto-numbered key that never reuses a removed row's number.
const std::vector<std::string>& Migrations() {
  static const std::vector<std::string> kMigrations = {
      // 1: devices, as the per-device files held them.
      "CREATE TABLE devices (serial TEXT PRIMARY KEY, password_hash TEXT NOT NULL,"
      " disabled INTEGER NOT NULL DEFAULT 0, created_ms BIGINT NOT NULL);",
      // 2: releases, sessions bound to them, uploaded logs.
      "CREATE TABLE releases (id {id}, created_ms BIGINT NOT NULL, files INTEGER NOT NULL,"
      " bytes BIGINT NOT NULL);"
      "CREATE TABLE release_files (release_id BIGINT NOT NULL REFERENCES releases(id),"
      " position INTEGER NOT NULL, name TEXT NOT NULL, size BIGINT NOT NULL, md5 TEXT NOT NULL,"
      " stamp TEXT NOT NULL, manifest_check INTEGER NOT NULL, object TEXT NOT NULL,"
      " PRIMARY KEY (release_id, position));"
      "CREATE INDEX release_files_object ON release_files (object);"
      "CREATE TABLE current_release (slot INTEGER PRIMARY KEY CHECK (slot = 1),"
      " release_id BIGINT NOT NULL REFERENCES releases(id));"
      "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY,"
      " serial TEXT NOT NULL REFERENCES devices(serial),"
      " release_id BIGINT NOT NULL REFERENCES releases(id), log_dir TEXT NOT NULL DEFAULT '',"
      " log_dir_refused INTEGER NOT NULL DEFAULT 0, last_used_ms BIGINT NOT NULL);"
      "CREATE INDEX sessions_serial ON sessions (serial);"
      "CREATE INDEX sessions_release ON sessions (release_id, last_used_ms);"
      "CREATE INDEX sessions_last_used ON sessions (last_used_ms);"
      "CREATE TABLE log_uploads (serial TEXT NOT NULL, path TEXT NOT NULL, bytes BIGINT NOT NULL,"
      " received_ms BIGINT NOT NULL, PRIMARY KEY (serial, path));"
      "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);",
      // 3: what each device did last, and uploaded logs kept apart from the names they came under.
      "CREATE TABLE device_activity (serial TEXT PRIMARY KEY, first_seen_ms BIGINT NOT NULL DEFAULT 0,"
      " last_seen_ms BIGINT NOT NULL DEFAULT 0, last_release_id BIGINT NOT NULL DEFAULT 0,"
      " run_session TEXT NOT NULL DEFAULT '', run_started_ms BIGINT NOT NULL DEFAULT 0,"
      " run_files BIGINT NOT NULL DEFAULT 0, run_closed INTEGER NOT NULL DEFAULT 0,"
      " last_refused_ms BIGINT NOT NULL DEFAULT 0, refused_since_login BIGINT NOT NULL DEFAULT 0);"
      "CREATE INDEX device_activity_run ON device_activity (run_session);"
      "ALTER TABLE log_uploads ADD COLUMN name TEXT NOT NULL DEFAULT '';"
      "CREATE INDEX log_uploads_received ON log_uploads (received_ms);",
      // 4: the console's operator sessions (the password is a setting).
      "CREATE TABLE admin_sessions (token_hash TEXT PRIMARY KEY, csrf TEXT NOT NULL,"
      " expires_ms BIGINT NOT NULL);",
  };
  return kMigrations;
}

std::string ForDialect(std::string text, Dialect dialect) {
  const std::string id = dialect == Dialect::kSqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY";
  for (size_t at; (at = text.find("{id}")) != std::string::npos;) {
    text.replace(at, 4, id);
  }
  return text;
}

template <size_t N, typename T>
bool FromHex(const std::string& hex, std::array<T, N>* out) {
  if (hex.size() != 2 * N) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    (*out)[i] = static_cast<T>(value);
  }
  return true;
}

int64_t Int(const std::optional<std::string>& text) { return text ? std::stoll(*text) : 0; }

// "?, ?, ?" groups for a multi-row INSERT.
std::string Values(size_t rows, size_t columns) {
  std::string group = "(";
  for (size_t c = 0; c < columns; ++c) group += c ? ", ?" : "?";
  group += ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) out += (r ? ", " : "") + group;
  return out;
}

class SqlStore : public Store {
 public:
  // `listenUrl`: the PostgreSQL database to take change notifications from; "" for none.
  SqlStore(std::unique_ptr<sql::Pool> pool, std::string listenUrl = "")
      : pool_(std::move(pool)), listenUrl_(std::move(listenUrl)) {}

  // The listener starts with the first question, so commands that never ask hold no connection for it.
  std::optional<uint64_t> ChangeGeneration() override {
    if (listenUrl_.empty()) return std::nullopt;
    std::call_once(listenerStarted_, [this] {
      listener_ = sql::ListenPostgres(listenUrl_, kDeviceChannel);
      listenerReady_ = listener_.get();
    });
    return listener_->Generation();
  }

  // Brings the schema up to `target` migrations under the schema lock, so instances starting
  // together apply each step once.
  bool Migrate(size_t target, std::string* error) {
    return Write(
        [&](Connection& db, std::string* why) {
          if (!db.LockSchema(why) ||
              !db.Script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", why)) {
            return false;
          }
          std::vector<Row> rows;
          if (!db.Run("SELECT version FROM schema_version", {}, &rows, nullptr, why)) return false;
          size_t version = rows.empty() ? 0 : static_cast<size_t>(Int(rows[0][0]));
          if (version > Migrations().size()) {
            *why = "the database's schema (version " + std::to_string(version) + ") is newer than this program's (" +
                   std::to_string(Migrations().size()) + ")";
            return false;
          }
          for (size_t step = version; step < target; ++step) {
            if (!db.Script(ForDialect(Migrations()[step], db.Kind()), why)) {
              *why = "schema step " + std::to_string(step + 1) + ": " + *why;
              return false;
            }
          }
          if (rows.empty()) {
            return db.Run("INSERT INTO schema_version (version) VALUES (?)",
                          {static_cast<int64_t>(std::max(version, target))}, nullptr, nullptr, why);
          }
          return db.Run("UPDATE schema_version SET version = ?", {static_cast<int64_t>(std::max(version, target))},
                        nullptr, nullptr, why);
        },
        error);
  }

  // The per-device files of an older root, once per database; devices the store already has win.
  bool ImportDevicesFolder(const fs::path& folder, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      return true;
    }
    std::vector<DeviceRow> found;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string serial = it->path().filename().string();
      if (!IsValidSerial(serial) || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string record;
      std::getline(in, record);
      if (!record.empty() && record.back() == '\r') record.pop_back();
      if (!IsPasswordRecord(record)) continue;
      DeviceRow row;
      row.serial = serial;
      row.passwordHash = record;
      row.createdMs = NowMs();
      found.push_back(std::move(row));
    }
    return Write(
        [&](Connection& db, std::string* why) {
          std::vector<Row> rows;
          if (!db.LockSchema(why) ||
              !db.Run("SELECT value FROM settings WHERE name = ?", {kDevicesFolderImported}, &rows, nullptr, why)) {
            return false;
          }
          if (!rows.empty()) return true;
          if (!InsertDevices(db, found, false, why)) return false;
          return db.Run("INSERT INTO settings (name, value) VALUES (?, ?)",
                        {kDevicesFolderImported, std::to_string(found.size())}, nullptr, nullptr, why);
        },
        error);
  }

  bool PutDevice(const DeviceRow& device, std::string* error) override { return PutDevices({device}, error); }

  bool PutDevices(const std::vector<DeviceRow>& devices, std::string* error) override {
    // One row per serial, the last one given: an upsert may not touch a row twice.
    std::map<std::string, const DeviceRow*> last;
    for (const DeviceRow& d : devices) last[d.serial] = &d;
    std::vector<DeviceRow> unique;
    for (auto& [serial, row] : last) unique.push_back(*row);
    return Write([&](Connection& db, std::string* why) { return InsertDevices(db, unique, true, why); }, error);
  }

  std::optional<DeviceRow> FindDevice(const std::string& serial) override {
    std::vector<Row> rows;
    if (!Read("SELECT serial, password_hash, disabled, created_ms FROM devices WHERE serial = ?", {serial}, &rows) ||
        rows.empty()) {
      return std::nullopt;
    }
    DeviceRow device;
    device.serial = *rows[0][0];
    device.passwordHash = *rows[0][1];
    device.disabled = Int(rows[0][2]) != 0;
    device.createdMs = Int(rows[0][3]);
    return device;
  }

  bool RemoveDevice(const std::string& serial) override {
    int64_t removed = 0;
    bool ok = Write(
        [&](Connection& db, std::string* why) {
          return db.Run("DELETE FROM sessions WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM device_activity WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM devices WHERE serial = ?", {serial}, nullptr, &removed, why) &&
                 NotifyDeviceChange(db, serial, why);
        },
        nullptr);
    if (ok) BumpGeneration();
    return ok && removed > 0;
  }

  bool SetDeviceDisabled(const std::string& serial, bool disabled) override {
    int64_t changed = 0;
    bool ok = Write(
        [&](Connection& db, std::string* why) {
          if (!db.Run("UPDATE devices SET disabled = ? WHERE serial = ?", {disabled, serial}, nullptr, &changed, why)) {
            return false;
          }
          return !disabled || (db.Run("DELETE FROM sessions WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
                               NotifyDeviceChange(db, serial, why));
        },
        nullptr);
    if (ok && disabled) BumpGeneration();
    return ok && changed > 0;
  }

  std::optional<int64_t> AddRelease(const std::vector<ReleaseFile>& files, int64_t createdMs, bool makeCurrent,
                                    std::string* error) override {
    std::vector<const ReleaseFile*> sorted;
    uint64_t bytes = 0;
    for (const ReleaseFile& f : files) {
      sorted.push_back(&f);
      bytes += f.size;
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const ReleaseFile* a, const ReleaseFile* b) { return a->name < b->name; });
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
          for (size_t from = 0; from < sorted.size(); from += kRowsPerInsert) {
            size_t count = std::min(kRowsPerInsert, sorted.size() - from);
            std::vector<Param> params;
            for (size_t i = from; i < from + count; ++i) {
              const ReleaseFile& f = *sorted[i];
              params.insert(params.end(),
                            {id, static_cast<int64_t>(i), f.name, f.size, ToHex(f.md5.data(), f.md5.size()),
                             ToHex(reinterpret_cast<const unsigned char*>(f.stamp.data()), f.stamp.size()),
                             f.manifestCheck, f.object});
            }
            if (!db.Run("INSERT INTO release_files (release_id, position, name, size, md5, stamp, manifest_check,"
                        " object) VALUES " +
                            Values(count, 8),
                        params, nullptr, nullptr, why)) {
              return false;
            }
          }
          return !makeCurrent || SetCurrent(db, id, why);
        },
        error);
    if (!ok) return std::nullopt;
    return id;
  }

  std::vector<ReleaseRow> ListReleases() override {
    std::vector<Row> rows;
    Read(
        "SELECT r.id, r.created_ms, r.files, r.bytes, CASE WHEN c.release_id IS NULL THEN 0 ELSE 1 END"
        " FROM releases r LEFT JOIN current_release c ON c.release_id = r.id ORDER BY r.id",
        {}, &rows);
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
    return releases;
  }

  std::optional<int64_t> CurrentRelease() override {
    std::vector<Row> rows;
    if (!Read("SELECT release_id FROM current_release WHERE slot = 1", {}, &rows) || rows.empty()) {
      return std::nullopt;
    }
    return Int(rows[0][0]);
  }

  bool MakeCurrent(int64_t id) override {
    return Write([&](Connection& db, std::string* why) { return SetCurrent(db, id, why); }, nullptr);
  }

  std::optional<std::vector<ReleaseFile>> ReleaseFiles(int64_t id) override {
    std::vector<Row> head;
    std::vector<Row> rows;
    if (!Read("SELECT id FROM releases WHERE id = ?", {id}, &head) || head.empty() ||
        !Read("SELECT name, size, md5, stamp, manifest_check, object FROM release_files WHERE release_id = ?"
              " ORDER BY position",
              {id}, &rows)) {
      return std::nullopt;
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
    return files;
  }

  bool RemoveRelease(int64_t id, int64_t nowMs, int64_t idleMs) override {
    int64_t removed = 0;
    // The sessions' reference to the release makes a removal racing a new session's insert fail
    // instead of leaving that session without its files.
    bool ok = Write(
        [&](Connection& db, std::string* why) {
          std::vector<Row> rows;
          if (!db.Run("SELECT (SELECT COUNT(*) FROM current_release WHERE release_id = ?) +"
                      " (SELECT COUNT(*) FROM sessions s JOIN devices d ON d.serial = s.serial"
                      " WHERE s.release_id = ? AND s.last_used_ms >= ? AND d.disabled = 0)",
                      {id, id, nowMs - idleMs}, &rows, nullptr, why)) {
            return false;
          }
          if (rows.empty() || Int(rows[0][0]) != 0) return true;
          return db.Run("DELETE FROM sessions WHERE release_id = ?", {id}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM release_files WHERE release_id = ?", {id}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM releases WHERE id = ?", {id}, nullptr, &removed, why);
        },
        nullptr);
    return ok && removed > 0;
  }

  std::vector<std::string> ReferencedObjects() override {
    std::vector<Row> rows;
    Read("SELECT DISTINCT object FROM release_files ORDER BY object", {}, &rows);
    std::vector<std::string> objects;
    for (const Row& row : rows) objects.push_back(*row[0]);
    return objects;
  }

  bool CreateSession(const std::string& tokenHash, const SessionRow& session, int64_t nowMs) override {
    return Write(
        [&](Connection& db, std::string* why) {
          return db.Run(
                     "INSERT INTO sessions (token_hash, serial, release_id, log_dir, log_dir_refused,"
                     " last_used_ms) VALUES (?, ?, ?, ?, ?, ?)",
                     {tokenHash, session.serial, session.releaseId, session.logDir, session.logDirRefused, nowMs},
                     nullptr, nullptr, why) &&
                 db.Run(
                     "INSERT INTO device_activity (serial, first_seen_ms, last_seen_ms, last_release_id,"
                     " run_session, run_started_ms) VALUES (?, ?, ?, ?, ?, ?)"
                     " ON CONFLICT (serial) DO UPDATE SET" +
                         std::string(kFirstSeenKept) +
                         ", last_seen_ms = excluded.last_seen_ms,"
                         " last_release_id = excluded.last_release_id, run_session = excluded.run_session,"
                         " run_started_ms = excluded.run_started_ms, run_files = 0, run_closed = 0,"
                         " refused_since_login = 0",
                     {session.serial, nowMs, nowMs, session.releaseId, tokenHash, nowMs}, nullptr, nullptr, why);
        },
        nullptr);
  }

  std::optional<SessionRow> FindSession(const std::string& tokenHash, int64_t nowMs, int64_t idleMs) override {
    std::vector<Row> rows;
    if (!Read("SELECT s.serial, s.release_id, s.log_dir, s.log_dir_refused, s.last_used_ms FROM sessions s"
              " JOIN devices d ON d.serial = s.serial"
              " WHERE s.token_hash = ? AND s.last_used_ms >= ? AND d.disabled = 0",
              {tokenHash, nowMs - idleMs}, &rows) ||
        rows.empty()) {
      return std::nullopt;
    }
    SessionRow session;
    session.serial = *rows[0][0];
    session.releaseId = Int(rows[0][1]);
    session.logDir = *rows[0][2];
    session.logDirRefused = Int(rows[0][3]) != 0;
    int64_t stale = nowMs - std::min(kTouchAfterMs, idleMs / 4);
    if (Int(rows[0][4]) < stale) {
      Write(
          [&](Connection& db, std::string* why) {
            return db.Run("UPDATE sessions SET last_used_ms = ? WHERE token_hash = ? AND last_used_ms < ?",
                          {nowMs, tokenHash, nowMs}, nullptr, nullptr, why);
          },
          nullptr);
    }
    return session;
  }

  void SetSessionLogDir(const std::string& tokenHash, const std::string& dir, bool refused) override {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run("UPDATE sessions SET log_dir = ?, log_dir_refused = ? WHERE token_hash = ?",
                        {dir, refused, tokenHash}, nullptr, nullptr, why);
        },
        nullptr);
  }

  void EndSession(const std::string& tokenHash, uint32_t files, int64_t nowMs) override {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run(
                     "UPDATE device_activity SET run_closed = 1, run_files = run_files + ?,"
                     " last_seen_ms = CASE WHEN last_seen_ms < ? THEN ? ELSE last_seen_ms END"
                     " WHERE run_session = ?",
                     {files, nowMs, nowMs, tokenHash}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM sessions WHERE token_hash = ?", {tokenHash}, nullptr, nullptr, why);
        },
        nullptr);
  }

  void AddRunFiles(const std::vector<std::pair<std::string, uint32_t>>& filesBySession) override {
    if (filesBySession.empty()) return;
    Write(
        [&](Connection& db, std::string* why) {
          for (const auto& [tokenHash, files] : filesBySession) {
            if (!db.Run("UPDATE device_activity SET run_files = run_files + ? WHERE run_session = ?",
                        {files, tokenHash}, nullptr, nullptr, why)) {
              return false;
            }
          }
          return true;
        },
        nullptr);
  }

  // Only a registered serial gets a row, so refusals of made-up serials cost no storage.
  void RecordLoginSeen(const std::string& serial, int64_t nowMs) override {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run(
              "INSERT INTO device_activity (serial, first_seen_ms, last_seen_ms)"
              " SELECT serial, ?, ? FROM devices WHERE serial = ?"
              " ON CONFLICT (serial) DO UPDATE SET" +
                  std::string(kFirstSeenKept) +
                  ", last_seen_ms = excluded.last_seen_ms,"
                  " refused_since_login = 0",
              {nowMs, nowMs, serial}, nullptr, nullptr, why);
        },
        nullptr);
  }

  void RecordLoginRefused(const std::string& serial, int64_t nowMs) override {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run(
              "INSERT INTO device_activity (serial, last_refused_ms, refused_since_login)"
              " SELECT serial, ?, 1 FROM devices WHERE serial = ?"
              " ON CONFLICT (serial) DO UPDATE SET last_refused_ms = excluded.last_refused_ms,"
              " refused_since_login = device_activity.refused_since_login + 1",
              {nowMs, serial}, nullptr, nullptr, why);
        },
        nullptr);
  }

  std::vector<DeviceInventoryRow> ListDeviceInventory(const InventoryFilter& filter) override {
    std::string sql = std::string(kInventorySelect) + " WHERE lower(d.serial) LIKE ? ESCAPE '\\' ORDER BY d.serial";
    if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
    if (filter.offset > 0)
      sql += (filter.limit > 0 ? "" : kNoLimit) + std::string(" OFFSET ") + std::to_string(filter.offset);
    return Inventory(sql, {ContainsPattern(filter.serialContains)});
  }

  size_t CountDeviceInventory(const std::string& serialContains) override {
    std::vector<Row> rows;
    if (!Read("SELECT COUNT(*) FROM devices WHERE lower(serial) LIKE ? ESCAPE '\\'", {ContainsPattern(serialContains)},
              &rows) ||
        rows.empty()) {
      return 0;
    }
    return static_cast<size_t>(Int(rows[0][0]));
  }

  std::optional<DeviceInventoryRow> FindDeviceInventory(const std::string& serial) override {
    std::vector<DeviceInventoryRow> rows = Inventory(std::string(kInventorySelect) + " WHERE d.serial = ?", {serial});
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  size_t LiveSessions(int64_t nowMs, int64_t idleMs) override {
    std::vector<Row> rows;
    if (!Read("SELECT COUNT(*) FROM sessions s JOIN devices d ON d.serial = s.serial"
              " WHERE s.last_used_ms >= ? AND d.disabled = 0",
              {nowMs - idleMs}, &rows) ||
        rows.empty()) {
      return 0;
    }
    return static_cast<size_t>(Int(rows[0][0]));
  }

  std::vector<std::pair<int64_t, size_t>> LiveDevicesByRelease(int64_t nowMs, int64_t idleMs) override {
    std::vector<Row> rows;
    std::vector<std::pair<int64_t, size_t>> counts;
    if (!Read("SELECT s.release_id, COUNT(DISTINCT s.serial) FROM sessions s JOIN devices d ON d.serial = s.serial"
              " WHERE s.last_used_ms >= ? AND d.disabled = 0 GROUP BY s.release_id ORDER BY s.release_id",
              {nowMs - idleMs}, &rows)) {
      return counts;
    }
    for (const Row& row : rows) {
      counts.emplace_back(Int(row[0]), static_cast<size_t>(Int(row[1])));
    }
    return counts;
  }

  bool Ping(std::string* error) override {
    std::vector<Row> rows;
    sql::Pool::Lease db = pool_->Acquire(error);
    return db && db->Run("SELECT 1", {}, &rows, nullptr, error);
  }

  size_t DropIdleSessions(int64_t nowMs, int64_t idleMs) override {
    int64_t dropped = 0;
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run("DELETE FROM sessions WHERE last_used_ms < ?", {nowMs - idleMs}, nullptr, &dropped, why);
        },
        nullptr);
    return static_cast<size_t>(dropped);
  }

  bool AddLogUpload(const LogUploadRow& upload, std::string* error) override {
    return Write(
        [&](Connection& db, std::string* why) {
          return db.Run("INSERT INTO log_uploads (serial, path, bytes, received_ms, name) VALUES (?, ?, ?, ?, ?)",
                        {upload.serial, upload.path, upload.bytes, upload.receivedMs, upload.name}, nullptr, nullptr,
                        why);
        },
        error);
  }

  std::vector<LogUploadRow> LogUploads(const std::string& serial) override {
    return Uploads(std::string(kUploadSelect) + " WHERE serial = ? ORDER BY received_ms, path", {serial});
  }

  std::optional<LogUploadRow> FindLogUpload(const std::string& serial, const std::string& path) override {
    std::vector<LogUploadRow> found =
        Uploads(std::string(kUploadSelect) + " WHERE serial = ? AND path = ?", {serial, path});
    if (found.empty()) return std::nullopt;
    return found[0];
  }

  bool RemoveLogUpload(const std::string& serial, const std::string& path) override {
    int64_t removed = 0;
    bool ok = Write(
        [&](Connection& db, std::string* why) {
          return db.Run("DELETE FROM log_uploads WHERE serial = ? AND path = ?", {serial, path}, nullptr, &removed,
                        why);
        },
        nullptr);
    return ok && removed > 0;
  }

  bool IndexLogsOnce(const std::function<std::vector<LogUploadRow>()>& find, size_t* added,
                     std::string* error) override {
    *added = 0;
    return Write(
        [&](Connection& db, std::string* why) {
          std::vector<Row> rows;
          if (!db.LockSchema(why) ||
              !db.Run("SELECT value FROM settings WHERE name = ?", {kLogsFolderIndexed}, &rows, nullptr, why)) {
            return false;
          }
          if (!rows.empty()) return true;
          std::vector<LogUploadRow> found = find();
          for (size_t from = 0; from < found.size(); from += kRowsPerInsert) {
            size_t count = std::min(kRowsPerInsert, found.size() - from);
            std::vector<Param> params;
            for (size_t i = from; i < from + count; ++i) {
              const LogUploadRow& u = found[i];
              params.insert(params.end(), {u.serial, u.path, u.bytes, u.receivedMs, u.name});
            }
            int64_t inserted = 0;
            if (!db.Run("INSERT INTO log_uploads (serial, path, bytes, received_ms, name) VALUES " + Values(count, 5) +
                            " ON CONFLICT (serial, path) DO NOTHING",
                        params, nullptr, &inserted, why)) {
              return false;
            }
            *added += static_cast<size_t>(inserted);
          }
          return db.Run("INSERT INTO settings (name, value) VALUES (?, ?)",
                        {kLogsFolderIndexed, std::to_string(*added)}, nullptr, nullptr, why);
        },
        error);
  }

  std::vector<LogUploadRow> LogUploadsBefore(int64_t beforeMs, size_t limit) override {
    return Uploads(std::string(kUploadSelect) + " WHERE received_ms < ? ORDER BY received_ms, serial, path LIMIT " +
                       std::to_string(std::max<size_t>(limit, 1)),
                   {beforeMs});
  }

 private:
  static constexpr char kInventorySelect[] =
      "SELECT d.serial, d.disabled, d.created_ms, a.first_seen_ms, a.last_seen_ms, a.last_release_id,"
      " a.run_started_ms, a.run_files, a.run_closed, a.last_refused_ms, a.refused_since_login,"
      " (SELECT COUNT(*) FROM log_uploads l WHERE l.serial = d.serial),"
      " (SELECT SUM(l.bytes) FROM log_uploads l WHERE l.serial = d.serial)"
      " FROM devices d LEFT JOIN device_activity a ON a.serial = d.serial";
  // OFFSET wants a LIMIT before it in SQLite; both take this one as none.
  static constexpr char kNoLimit[] = " LIMIT 9223372036854775807";
  static constexpr char kUploadSelect[] = "SELECT serial, path, bytes, received_ms, name FROM log_uploads";

  // A LIKE pattern matching serials that contain `part`, whatever its case.
  static std::string ContainsPattern(const std::string& part) {
    std::string pattern = "%";
    for (char c : part) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return pattern + "%";
  }

  std::vector<DeviceInventoryRow> Inventory(const std::string& sql, const std::vector<Param>& params) {
    std::vector<Row> rows;
    std::vector<DeviceInventoryRow> devices;
    if (!Read(sql, params, &rows)) return devices;
    for (const Row& row : rows) {
      DeviceInventoryRow d;
      d.serial = *row[0];
      d.disabled = Int(row[1]) != 0;
      d.createdMs = Int(row[2]);
      d.firstSeenMs = Int(row[3]);
      d.lastSeenMs = Int(row[4]);
      d.lastReleaseId = Int(row[5]);
      d.lastRunStartedMs = Int(row[6]);
      d.lastRunFiles = static_cast<uint32_t>(Int(row[7]));
      d.lastRunClosed = Int(row[8]) != 0;
      d.lastRefusedMs = Int(row[9]);
      d.refusedSinceLastLogin = static_cast<uint32_t>(Int(row[10]));
      d.logFiles = static_cast<uint32_t>(Int(row[11]));
      d.logBytes = static_cast<uint64_t>(Int(row[12]));
      devices.push_back(std::move(d));
    }
    return devices;
  }

  std::vector<LogUploadRow> Uploads(const std::string& sql, const std::vector<Param>& params) {
    std::vector<Row> rows;
    Read(sql, params, &rows);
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
    return uploads;
  }

  bool SetAdminPassword(const std::string& record, std::string* error) override {
    return Write(
        [&](Connection& db, std::string* why) {
          return db.Run(
                     "INSERT INTO settings (name, value) VALUES (?, ?)"
                     " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                     {kAdminPassword, record}, nullptr, nullptr, why) &&
                 db.Run("DELETE FROM admin_sessions", {}, nullptr, nullptr, why);
        },
        error);
  }

  std::optional<std::string> AdminPassword() override {
    std::vector<Row> rows;
    if (!Read("SELECT value FROM settings WHERE name = ?", {kAdminPassword}, &rows) || rows.empty()) {
      return std::nullopt;
    }
    return *rows[0][0];
  }

  bool CreateAdminSession(const std::string& tokenHash, const std::string& csrf, int64_t nowMs,
                          int64_t expiresMs) override {
    return Write(
        [&](Connection& db, std::string* why) {
          return db.Run("DELETE FROM admin_sessions WHERE expires_ms <= ?", {nowMs}, nullptr, nullptr, why) &&
                 db.Run("INSERT INTO admin_sessions (token_hash, csrf, expires_ms) VALUES (?, ?, ?)",
                        {tokenHash, csrf, expiresMs}, nullptr, nullptr, why);
        },
        nullptr);
  }

  std::optional<std::string> FindAdminSession(const std::string& tokenHash, int64_t nowMs) override {
    std::vector<Row> rows;
    if (!Read("SELECT csrf FROM admin_sessions WHERE token_hash = ? AND expires_ms > ?", {tokenHash, nowMs}, &rows) ||
        rows.empty()) {
      return std::nullopt;
    }
    return *rows[0][0];
  }

  void EndAdminSession(const std::string& tokenHash) override {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run("DELETE FROM admin_sessions WHERE token_hash = ?", {tokenHash}, nullptr, nullptr, why);
        },
        nullptr);
  }

 private:
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // `replace`: an existing device takes the new hash and is enabled; otherwise it is kept.
  static bool InsertDevices(Connection& db, const std::vector<DeviceRow>& devices, bool replace, std::string* why) {
    for (size_t from = 0; from < devices.size(); from += kRowsPerInsert) {
      size_t count = std::min(kRowsPerInsert, devices.size() - from);
      std::vector<Param> params;
      for (size_t i = from; i < from + count; ++i) {
        params.insert(params.end(),
                      {devices[i].serial, devices[i].passwordHash, devices[i].disabled, devices[i].createdMs});
      }
      std::string sql = "INSERT INTO devices (serial, password_hash, disabled, created_ms) VALUES " + Values(count, 4) +
                        (replace ? " ON CONFLICT (serial) DO UPDATE SET password_hash = excluded.password_hash,"
                                   " disabled = excluded.disabled"
                                 : " ON CONFLICT (serial) DO NOTHING");
      if (!db.Run(sql, params, nullptr, nullptr, why)) return false;
    }
    return true;
  }

  // This instance's own change is seen here at once, not when its notification comes back. With
  // no listener yet nothing was remembered under a generation, so there is nothing to bump.
  void BumpGeneration() {
    if (sql::Listener* listener = listenerReady_.load()) listener->Bump();
  }

  // Inside the transaction, so the notification goes out exactly when the change is committed.
  static bool NotifyDeviceChange(Connection& db, const std::string& serial, std::string* why) {
    return db.Kind() != Dialect::kPostgres ||
           db.Run("SELECT pg_notify(?, ?)", {kDeviceChannel, serial}, nullptr, nullptr, why);
  }

  static bool SetCurrent(Connection& db, int64_t id, std::string* why) {
    int64_t changed = 0;
    return db.Run(
               "INSERT INTO current_release (slot, release_id) SELECT 1, id FROM releases WHERE id = ?"
               " ON CONFLICT (slot) DO UPDATE SET release_id = excluded.release_id",
               {id}, nullptr, &changed, why) &&
           changed > 0;
  }

  bool Read(const std::string& statement, const std::vector<Param>& params, std::vector<Row>* rows) {
    std::string why;
    sql::Pool::Lease db = pool_->Acquire(&why);
    return db && db->Run(statement, params, rows, nullptr, &why);
  }

  // Runs `body` in one write transaction; rolled back when it says false.
  template <typename Body>
  bool Write(Body body, std::string* error) {
    std::string why;
    sql::Pool::Lease db = pool_->Acquire(&why);
    bool ok = db && db->Begin(&why);
    if (ok) {
      ok = body(*db, &why) && db->Commit(&why);
      if (!ok) db->Rollback();
    }
    if (!ok && error) *error = why.empty() ? "database error" : why;
    return ok;
  }

  std::unique_ptr<sql::Pool> pool_;
  const std::string listenUrl_;
  std::once_flag listenerStarted_;
  std::unique_ptr<sql::Listener> listener_;
  std::atomic<sql::Listener*> listenerReady_{nullptr};
};

std::unique_ptr<Store> Open(const fs::path& root, const std::string& database, size_t version, std::string* error) {
  std::unique_ptr<sql::Pool> pool;
  std::string listenUrl;
  std::string where;
  if (database.empty()) {
    fs::path file = root / "state.db";
    where = file.string();
    pool =
        std::make_unique<sql::Pool>([file](std::string* why) { return sql::OpenSqlite(file, why); }, kSqlitePoolSize);
  } else if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
    where = sql::RedactUrl(database);
    pool = std::make_unique<sql::Pool>([database](std::string* why) { return sql::OpenPostgres(database, why); },
                                       kPostgresPoolSize);
    listenUrl = database;
  } else {
    *error = "--database wants a postgresql:// URL";
    return nullptr;
  }
  auto store = std::make_unique<SqlStore>(std::move(pool), listenUrl);
  std::string why;
  if (!store->Migrate(version, &why)) {
    *error = "cannot open the database " + where + ": " + why;
    return nullptr;
  }
  if (version == Migrations().size() && !store->ImportDevicesFolder(root / "devices", &why)) {
    *error = "cannot import devices/ into " + where + ": " + why;
    return nullptr;
  }
  return store;
}

}  // namespace

int LatestSchemaVersion() { return static_cast<int>(Migrations().size()); }

std::unique_ptr<Store> OpenStore(const fs::path& root, const std::string& database, std::string* error) {
  return Open(root, database, Migrations().size(), error);
}

std::unique_ptr<Store> OpenStoreAtVersion(const fs::path& root, const std::string& database, int version,
                                          std::string* error) {
  return Open(root, database, static_cast<size_t>(std::clamp(version, 0, LatestSchemaVersion())), error);
}

}  // namespace qrv::server
