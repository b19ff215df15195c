#include "store/sql_database.h"

#include <chrono>

namespace qrv::server::sql {

int64_t Int(const std::optional<std::string>& text) { return text ? std::stoll(*text) : 0; }

std::string Values(size_t rows, size_t columns) {
  std::string group = "(";
  for (size_t c = 0; c < columns; ++c) group += c ? ", ?" : "?";
  group += ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) out += (r ? ", " : "") + group;
  return out;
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
