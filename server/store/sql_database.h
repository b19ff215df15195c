// What the SQL implementations of the store's concerns share: the connection pool, a read, a write
// transaction, and the change notifications between instances. Inside store/ only.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/sql.h"

namespace qrv::server::sql {

// Told, at commit, of every device disabled or removed, so other instances drop what they cached.
constexpr char kDeviceChannel[] = "qrv_device_changes";

int64_t Int(const std::optional<std::string>& text);
// `rows` rows of `columns` values each, several to a statement: `head` ("INSERT INTO t (a, b)"),
// VALUES, then `tail` (an ON CONFLICT clause or ""). `row(i, params)` appends row i's values.
// `inserted` (may be null) gets how many rows the database took.
bool InsertRows(Connection& db, const std::string& head, size_t columns, size_t rows,
                const std::function<void(size_t, std::vector<Param>*)>& row, const std::string& tail, int64_t* inserted,
                std::string* why);
int64_t WallClockMs();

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

class Database {
 public:
  // `listenUrl`: the PostgreSQL database to take change notifications from; "" for none.
  Database(std::unique_ptr<Pool> pool, std::string listenUrl)
      : pool_(std::move(pool)), listenUrl_(std::move(listenUrl)) {}

  // False, with the reason, when the database did not answer.
  bool Read(const std::string& statement, const std::vector<Param>& params, std::vector<Row>* rows, std::string* error);

  // Runs `body` in one write transaction; rolled back when it says false. The pool may run it
  // again after a lost connection, so it starts from nothing each time.
  bool Write(const Pool::Work& body, std::string* error) {
    std::string why;
    bool ok = pool_->Write(body, &why);
    if (!ok && error) *error = why.empty() ? "database error" : why;
    return ok;
  }

  bool Ping(std::string* error);

  // The listener starts with the first question, so commands that never ask hold no connection for it.
  std::optional<uint64_t> ChangeGeneration();
  // This instance's own change is seen here at once, not when its notification comes back.
  void BumpGeneration();
  // Inside the transaction, so the notification goes out exactly when the change is committed.
  static bool NotifyDeviceChange(Connection& db, const std::string& serial, std::string* why);

 private:
  std::unique_ptr<Pool> pool_;
  const std::string listenUrl_;
  std::once_flag listenerStarted_;
  std::unique_ptr<Listener> listener_;
  std::atomic<Listener*> listenerReady_{nullptr};
};

}  // namespace qrv::server::sql
