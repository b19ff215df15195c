#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "store/sql.h"

namespace qrv::server::sql {

namespace {

// Any fixed number: every instance serialises its schema changes on this one advisory lock.
constexpr long long kSchemaLockKey = 0x717276690018LL;

std::string Numbered(const std::string& sql) {
  std::string out;
  int next = 1;
  for (char c : sql) {
    if (c == '?') {
      out += '$' + std::to_string(next++);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// libpq writes what the server says outside a query (a warning, or "FATAL: terminating
// connection..." when the server goes down) straight to stderr; it belongs in the log's format.
PGconn* ConnectLogged(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  PQsetNoticeProcessor(
      conn, [](void*, const char* message) { LogLine("database: " + Trimmed(message)); }, nullptr);
  return conn;
}

class PostgresConnection : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Dialect Kind() const override { return Dialect::kPostgres; }

  bool Run(const std::string& sql, const std::vector<Param>& params, std::vector<Row>* rows, int64_t* changes,
           std::string* error) override {
    std::vector<const char*> values;
    for (const Param& p : params) {
      values.push_back(p.kind == Param::kNull ? nullptr : p.text.c_str());
    }
    PGresult* result = PQexecParams(conn_, Numbered(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      if (error) *error = Failure(result);
      PQclear(result);
      return false;
    }
    if (rows) {
      int columns = PQnfields(result);
      for (int r = 0; r < PQntuples(result); ++r) {
        Row row;
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(result, r, c)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
          }
        }
        rows->push_back(std::move(row));
      }
    }
    if (changes) {
      const char* count = PQcmdTuples(result);
      *changes = count && *count ? std::stoll(count) : 0;
    }
    PQclear(result);
    return true;
  }

  bool Script(const std::string& sql, std::string* error) override {
    PGresult* result = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && error) {
      *error = Failure(result);
    }
    PQclear(result);
    return ok;
  }

  // The transaction is named in the same round trip, so that a commit cut off by a lost
  // connection can be looked up afterwards.
  bool Begin(std::string* error) override {
    transaction_.clear();
    PGresult* result = PQexec(conn_, "BEGIN; SELECT txid_current()");
    bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    if (ok) {
      transaction_ = PQgetvalue(result, 0, 0);
    } else if (error) {
      *error = Failure(result);
    }
    PQclear(result);
    return ok;
  }
  bool Commit(std::string* error) override { return Script("COMMIT", error); }
  void Rollback() override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      Script("ROLLBACK", nullptr);
    }
  }
  bool LockSchema(std::string* error) override {
    return Run("SELECT pg_advisory_xact_lock(?)", {static_cast<int64_t>(kSchemaLockKey)}, nullptr, nullptr, error);
  }
  bool Healthy() const override {
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // libpq learns that the server ended the connection only when it reads: between statements
  // nothing is due, so anything readable is read now. The server's goodbye is a FATAL message
  // and then the end of the stream, which the first read may not reach.
  bool Lost() override {
    pollfd readable{PQsocket(conn_), POLLIN, 0};
    for (int reads = 0; reads < 4 && PQstatus(conn_) == CONNECTION_OK && ::poll(&readable, 1, 0) > 0; ++reads) {
      PQconsumeInput(conn_);
    }
    return PQstatus(conn_) != CONNECTION_OK;
  }
  std::string TransactionId() const override { return transaction_; }
  bool Committed(const std::string& transaction, std::optional<bool>* committed, std::string* error) override {
    std::vector<Row> rows;
    if (!Run("SELECT txid_status(?::bigint)", {transaction}, &rows, nullptr, error)) return false;
    std::optional<std::string> status = rows.empty() ? std::nullopt : rows[0][0];
    committed->reset();
    if (status == "committed" || status == "aborted") *committed = status == "committed";
    return true;
  }

 private:
  // A statement's error; with no result at all (the connection failed), the connection's.
  std::string Failure(const PGresult* result) const {
    std::string text = result ? Trimmed(PQresultErrorMessage(result)) : "";
    return text.empty() ? Trimmed(PQerrorMessage(conn_)) : text;
  }

  PGconn* conn_;
  std::string transaction_;
};

// How long a lost listening connection waits before trying again.
constexpr int kReconnectAfterMs = 500;

class PostgresListener : public Listener {
 public:
  PostgresListener(std::string url, std::string channel)
      : url_(std::move(url)), channel_(std::move(channel)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~PostgresListener() override {
    uint64_t one = 1;
    if (stop_ < 0 || ::write(stop_, &one, sizeof one) != sizeof one) {
      stopping_ = true;
    }
    thread_.join();
    if (stop_ >= 0) ::close(stop_);
  }

  std::optional<uint64_t> Generation() const override {
    if (!listening_.load()) return std::nullopt;
    return generation_.load();
  }

  void Bump() override { ++generation_; }

 private:
  void Run() {
    PGconn* conn = nullptr;
    while (!stopping_) {
      if (!conn) {
        conn = Connect();
        if (!conn) {
          if (!Wait(-1, kReconnectAfterMs)) break;
          continue;
        }
        // Whatever was sent while not listening is unknown: every earlier answer is suspect.
        ++generation_;
        listening_ = true;
      }
      // Timed, so a stop is seen even without an eventfd.
      int ready = Wait(PQsocket(conn), 1000);
      if (ready == 0) break;
      bool alive = PQconsumeInput(conn) == 1 && PQstatus(conn) == CONNECTION_OK;
      while (PGnotify* note = PQnotifies(conn)) {
        ++generation_;
        PQfreemem(note);
      }
      if (!alive) {
        listening_ = false;
        PQfinish(conn);
        conn = nullptr;
      }
    }
    listening_ = false;
    if (conn) PQfinish(conn);
  }

  PGconn* Connect() {
    PGconn* conn = ConnectLogged(url_);
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* result = PQexec(conn, ("LISTEN " + channel_).c_str());
      bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
      if (ok) return conn;
    }
    PQfinish(conn);
    return nullptr;
  }

  // 0 once stopping, 1 otherwise (the socket readable, or the time up).
  int Wait(int socket, int timeoutMs) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {socket, POLLIN, 0}};
    int count = socket >= 0 ? 2 : 1;
    int first = stop_ >= 0 ? 0 : 1;
    if (first == 1 && count == 1) {
      ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    } else {
      ::poll(fds + first, static_cast<nfds_t>(count - first), timeoutMs);
    }
    if (stop_ >= 0 && (fds[0].revents & POLLIN)) stopping_ = true;
    return stopping_ ? 0 : 1;
  }

  const std::string url_;
  const std::string channel_;
  const int stop_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<uint64_t> generation_{0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Listener> ListenPostgres(const std::string& url, const std::string& channel) {
  return std::make_unique<PostgresListener>(url, channel);
}

std::string RedactUrl(const std::string& url) {
  std::string out = url;
  // user:PASSWORD@host
  size_t scheme = out.find("://");
  size_t at = out.find('@', scheme == std::string::npos ? 0 : scheme);
  size_t slash = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = out.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // ?password=PASSWORD or &password=PASSWORD
  for (size_t at2 = 0; (at2 = out.find("password=", at2)) != std::string::npos; at2 += 9) {
    if (at2 == 0 || (out[at2 - 1] != '?' && out[at2 - 1] != '&')) continue;
    size_t end = out.find('&', at2);
    out.replace(at2 + 9, (end == std::string::npos ? out.size() : end) - at2 - 9, "***");
  }
  return out;
}

std::unique_ptr<Connection> OpenPostgres(const std::string& url, std::string* error) {
  PGconn* conn = ConnectLogged(url);
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq's message names host and port, never the password.
    *error = "cannot connect to " + RedactUrl(url) + ": " + Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  auto connection = std::make_unique<PostgresConnection>(conn);
  if (!connection->Script("SET client_min_messages = warning", error)) {
    return nullptr;
  }
  return connection;
}

}  // namespace qrv::server::sql
