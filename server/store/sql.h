// The little the store needs of a SQL database, so one set of statements serves SQLite and
// PostgreSQL: '?' placeholders, every value read back as text, connections pooled per instance.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qrv::server::sql {

using Row = std::vector<std::optional<std::string>>;

struct Param {
  enum Kind { kNull, kInt, kText } kind = kNull;
  int64_t number = 0;
  std::string text;
  Param(std::nullptr_t) {}
  Param(int64_t value) : kind(kInt), number(value), text(std::to_string(value)) {}
  Param(int value) : Param(static_cast<int64_t>(value)) {}
  Param(uint32_t value) : Param(static_cast<int64_t>(value)) {}
  Param(uint64_t value) : Param(static_cast<int64_t>(value)) {}
  Param(bool value) : Param(static_cast<int64_t>(value ? 1 : 0)) {}
  Param(std::string value) : kind(kText), text(std::move(value)) {}
  Param(const char* value) : kind(kText), text(value) {}
};

enum class Dialect { kSqlite, kPostgres };

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect Kind() const = 0;
  // One statement; `rows` and `changes` may be null.
  virtual bool Run(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows, int64_t* changes,
                   std::string* error) = 0;
  // Several statements without parameters (schema changes).
  virtual bool Script(const std::string& sql, std::string* error) = 0;
  // A write transaction, holding the database's write lock from its start where the database has one.
  virtual bool Begin(std::string* error) = 0;
  virtual bool Commit(std::string* error) = 0;
  virtual void Rollback() = 0;
  // Inside a transaction: waits for, then holds until its end, the lock that serialises schema
  // changes between processes.
  virtual bool LockSchema(std::string* error) = 0;
  // False once the connection is unusable; the pool then drops it.
  virtual bool Healthy() const = 0;
};

std::unique_ptr<Connection> OpenSqlite(const std::filesystem::path& file, std::string* error);
std::unique_ptr<Connection> OpenPostgres(const std::string& url, std::string* error);
// The URL with any password replaced, for messages.
std::string RedactUrl(const std::string& url);

// Counts the notifications sent on one PostgreSQL channel, on a connection of its own that a
// thread keeps open (reconnecting when it drops). Thread-safe.
class Listener {
 public:
  virtual ~Listener() = default;
  // None while not listening: notifications may be going unseen. Moves on every notification
  // and on every (re)connection, so nothing missed in between can pass for unchanged.
  virtual std::optional<uint64_t> Generation() const = 0;
  // For a change this instance made itself: seen at once, not when its notification comes back.
  virtual void Bump() = 0;
};

// `channel` is an SQL identifier the program chooses, never outside input.
std::unique_ptr<Listener> ListenPostgres(const std::string& url, const std::string& channel);

// At most `limit` connections, opened on demand and reused; a caller waits when all are lent.
class Pool {
 public:
  using Opener = std::function<std::unique_ptr<Connection>(std::string*)>;
  Pool(Opener open, size_t limit) : open_(std::move(open)), limit_(limit) {}

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> connection) : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->Return(std::move(connection_));
    }
    explicit operator bool() const { return connection_ != nullptr; }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  Lease Acquire(std::string* error);

 private:
  void Return(std::unique_ptr<Connection> connection);

  Opener open_;
  size_t limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t lent_ = 0;
};

}  // namespace qrv::server::sql
