#include "store/sql_store.h"

#include <algorithm>

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::Dialect;
using sql::Int;
using sql::Row;

namespace {

// SQLite connections are cheap and each serves one thread; PostgreSQL ones are server processes.
constexpr size_t kSqlitePoolSize = 32;
constexpr size_t kPostgresPoolSize = 8;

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
      // 5: groups and pins, how runs ended, rollouts in waves and their members. is_open is 1 for
      // a running or paused rollout and NULL otherwise, so the unique index allows one open at a time.
      "ALTER TABLE devices ADD COLUMN group_name TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE devices ADD COLUMN pinned_release BIGINT NOT NULL DEFAULT 0;"
      "ALTER TABLE device_activity ADD COLUMN run_outcome TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE device_activity ADD COLUMN run_outcome_index BIGINT NOT NULL DEFAULT -1;"
      "ALTER TABLE device_activity ADD COLUMN run_outcome_reason TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE device_activity ADD COLUMN run_outcome_ms BIGINT NOT NULL DEFAULT 0;"
      "CREATE TABLE rollouts (id {id}, release_id BIGINT NOT NULL REFERENCES releases(id),"
      " group_name TEXT NOT NULL, waves TEXT NOT NULL, started_waves INTEGER NOT NULL,"
      " advance_percent INTEGER NOT NULL, max_failed_percent INTEGER NOT NULL, min_reports INTEGER NOT NULL,"
      " state TEXT NOT NULL, is_open INTEGER, reason TEXT NOT NULL DEFAULT '', created_ms BIGINT NOT NULL,"
      " changed_ms BIGINT NOT NULL);"
      "CREATE UNIQUE INDEX rollouts_open ON rollouts (is_open);"
      "CREATE TABLE rollout_devices (rollout_id BIGINT NOT NULL REFERENCES rollouts(id), serial TEXT NOT NULL,"
      " wave INTEGER NOT NULL, run_session TEXT NOT NULL DEFAULT '', listed_ms BIGINT NOT NULL DEFAULT 0,"
      " run_closed INTEGER NOT NULL DEFAULT 0, outcome TEXT NOT NULL DEFAULT '',"
      " outcome_ms BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (rollout_id, serial));"
      "CREATE INDEX rollout_devices_run ON rollout_devices (run_session);",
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

}  // namespace

SqlStore::SqlStore(std::unique_ptr<sql::Database> db)
    : SqlDeviceRecords(*db),
      SqlReleaseRecords(*db),
      SqlSessionRecords(*db),
      SqlLogIndex(*db),
      SqlOperatorAuth(*db),
      SqlRolloutRecords(*db),
      database_(std::move(db)) {}

bool SqlStore::Migrate(size_t target, std::string* error) {
  return database_->Write(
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

namespace {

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
  auto store = std::make_unique<SqlStore>(std::make_unique<sql::Database>(std::move(pool), listenUrl));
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
