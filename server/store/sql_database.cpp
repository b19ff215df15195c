#include "store/sql_database.h"

#include <algorithm>
#include <chrono>

namespace qrv::server::sql {

namespace {

// Rows per INSERT in bulk writes: few round trips, well under either database's parameter limit.
constexpr size_t kRowsPerInsert = 400;

// "(?, ?), (?, ?)" groups for a multi-row INSERT.
std::string Values(size_t rows, size_t columns) {
  std::string group = "(";
  for (size_t c = 0; c < columns; ++c) group += c ? ", ?" : "?";
  group += ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) out += (r ? ", " : "") + group;
  return out;
}

}  // namespace

int64_t Int(const std::optional<std::string>& text) { return text ? std::stoll(*text) : 0; }

bool InsertRows(Connection& db, const std::string& head, size_t columns, size_t rows,
                const std::function<void(size_t, std::vector<Param>*)>& row, const std::string& tail, int64_t* inserted,
                std::string* why) {
  if (inserted) *inserted = 0;
  for (size_t from = 0; from < rows; from += kRowsPerInsert) {
    size_t count = std::min(kRowsPerInsert, rows - from);
    std::vector<Param> params;
    params.reserve(count * columns);
    for (size_t i = from; i < from + count; ++i) row(i, &params);
    int64_t changes = 0;
    if (!db.Run(head + " VALUES " + Values(count, columns) + tail, params, nullptr, &changes, why)) return false;
    if (inserted) *inserted += changes;
  }
  return true;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Database::Read(const std::string& statement, const std::vector<Param>& params, std::vector<Row>* rows,
                    std::string* error) {
  bool ok = pool_->Read(
      [&](Connection& db, std::string* why) {
        if (rows) rows->clear();  // a second try starts over
        return db.Run(statement, params, rows, nullptr, why);
      },
      error);
  if (!ok && error->empty()) *error = "database error";
  return ok;
}

bool Database::Ping(std::string* error) {
  std::vector<Row> rows;
  Pool::Lease db = pool_->Acquire(error);
  return db && db->Run("SELECT 1", {}, &rows, nullptr, error);
}

std::optional<uint64_t> Database::ChangeGeneration() {
  if (listenUrl_.empty()) return std::nullopt;
  std::call_once(listenerStarted_, [this] {
    listener_ = ListenPostgres(listenUrl_, kDeviceChannel);
    listenerReady_ = listener_.get();
  });
  return listener_->Generation();
}

// With no listener yet nothing was remembered under a generation, so there is nothing to bump.
void Database::BumpGeneration() {
  if (Listener* listener = listenerReady_.load()) listener->Bump();
}

bool Database::NotifyDeviceChange(Connection& db, const std::string& serial, std::string* why) {
  return db.Kind() != Dialect::kPostgres ||
         db.Run("SELECT pg_notify(?, ?)", {kDeviceChannel, serial}, nullptr, nullptr, why);
}

}  // namespace qrv::server::sql
