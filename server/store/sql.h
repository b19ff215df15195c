// The little the store needs of a SQL database, so one set of statements serves SQLite and
// PostgreSQL: '?' placeholders, every value read back as text, connections pooled per instance.
#pragma once
#include <atomic>
#include <chrono>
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
  // True once the database has ended the connection (a restart ends them all): after a statement
  // failed for it, or while idle, from what the database sent, without a round trip.
  virtual bool Lost() = 0;
  // The transaction the last Begin opened, named so that, when the connection is lost during its
  // commit, another connection can ask whether it committed; "" where that cannot be asked.
  virtual std::string TransactionId() const { return {}; }
  // Whether `transaction` committed: none while the database cannot tell (its session is still
  // ending). False, with the reason, when the question itself failed.
  virtual bool Committed(const std::string& /*transaction*/, std::optional<bool>* committed, std::string* /*error*/) {
    committed->reset();
    return true;
  }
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
// A connection is checked before it is lent again and never pooled again after a failure.
class Pool {
 public:
  using Opener = std::function<std::unique_ptr<Connection>(std::string*)>;
  using Work = std::function<bool(Connection&, std::string*)>;
  // Long enough for a database restart; short of the updater's 60 s stall limit.
  static constexpr std::chrono::milliseconds kReconnectWindow{10000};

  // `reconnectWindow`: how long Read and Write wait for a database that cannot be reached or
  // ended their connection before they fail.
  Pool(Opener open, size_t limit, std::chrono::milliseconds reconnectWindow = kReconnectWindow)
      : open_(std::move(open)), limit_(limit), reconnectWindow_(reconnectWindow) {}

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
    // Closes the connection instead of returning it to the pool.
    void Drop() { connection_.reset(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // `fresh`: a newly opened connection, never an idle one. A null lease, with the reason in
  // `error`, when none can be opened.
  Lease Acquire(std::string* error, bool fresh = false);

  // Statements outside a transaction, run by `read`. A failure is tried once more on a fresh
  // connection, and again while the database cannot be reached, within the reconnect window.
  // False, with the last reason in `error`, when it failed for good.
  bool Read(const Work& read, std::string* error);
  // `body` in one write transaction: committed when it says true, rolled back when it says false.
  // Tried again, on a fresh connection within the reconnect window, only when it provably did not
  // commit: nothing was sent, the connection was lost before the commit (the database rolled it
  // back), or lost during the commit and the database says it rolled back. A transaction is never
  // applied twice; one whose outcome cannot be told fails and says so.
  bool Write(const Work& body, std::string* error);

 private:
  enum class Outcome { kDone, kFailed, kLost };
  bool Retry(const std::function<Outcome(Connection&, std::string*)>& attempt, bool againOnFailure, std::string* error);
  std::unique_ptr<Connection> TakeIdle();
  void Return(std::unique_ptr<Connection> connection);

  Opener open_;
  size_t limit_;
  std::chrono::milliseconds reconnectWindow_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t lent_ = 0;
};

}  // namespace qrv::server::sql
