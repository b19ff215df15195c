#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "store/sql.h"

namespace qrv::server::sql {

namespace {

// Long enough for another process's migration or bulk import batch to finish.
constexpr int kBusyTimeoutMs = 30000;

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, statement] : statements_) {
      sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db_);
  }

  Dialect Kind() const override { return Dialect::kSqlite; }

  bool Run(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows, int64_t* changes,
           std::string* error) override {
    sqlite3_stmt* statement = Prepare(sql, error);
    if (!statement) {
      return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1);
      switch (params[i].kind) {
        case Param::kNull:
          sqlite3_bind_null(statement, at);
          break;
        case Param::kInt:
          sqlite3_bind_int64(statement, at, params[i].number);
          break;
        case Param::kText:
          sqlite3_bind_text(statement, at, params[i].text.data(), static_cast<int>(params[i].text.size()),
                            SQLITE_STATIC);
          break;
      }
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!rows) {
        continue;
      }
      Row row;
      int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.emplace_back(
            std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, c))));
      }
      rows->push_back(std::move(row));
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok && error) {
      *error = sqlite3_errmsg(db_);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (ok && changes) {
      *changes = sqlite3_changes64(db_);
    }
    return ok;
  }

  bool Script(const std::string& sql, std::string* error) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      if (error) *error = message ? message : "sqlite error";
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // IMMEDIATE takes the write lock at once, so two writers queue on the busy timeout instead of
  // one failing when it upgrades from reading.
  bool Begin(std::string* error) override { return Script("BEGIN IMMEDIATE", error); }
  bool Commit(std::string* error) override { return Script("COMMIT", error); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(db_)) {
      Script("ROLLBACK", nullptr);
    }
  }
  // The write lock Begin took already serialises schema changes.
  bool LockSchema(std::string*) override { return true; }
  bool Healthy() const override { return sqlite3_get_autocommit(db_) != 0; }
  // A file, not a server: nothing ends the connection from outside.
  bool Lost() override { return false; }

 private:
  sqlite3_stmt* Prepare(const std::string& sql, std::string* error) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
      return found->second;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
      if (error) *error = sqlite3_errmsg(db_);
      return nullptr;
    }
    statements_.emplace(sql, statement);
    return statement;
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::filesystem::path& file, std::string* error) {
  // The file holds password hashes: created for the owner only (its -wal and -shm files follow).
  // Only a file that did not exist is opened here, one at a time: closing any descriptor of the
  // database drops every lock this process holds on it, and another process's last connection
  // closing then deletes the WAL under this process's open connections.
  {
    static std::mutex creating;
    std::lock_guard<std::mutex> lock(creating);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      *error = "cannot open " + file.string();
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto connection = std::make_unique<SqliteConnection>(db);
  std::string reason;
  // WAL lets readers go on while one writer writes; NORMAL syncs at checkpoints only, which WAL
  // keeps consistent across a crash.
  if (!connection->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", &reason)) {
    *error = "cannot open " + file.string() + ": " + reason;
    return nullptr;
  }
  return connection;
}

}  // namespace qrv::server::sql
