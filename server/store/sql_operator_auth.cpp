// The console's operator, over SQL.
#include "store/sql_store.h"

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::FromHex;
using sql::Int;
using sql::Param;
using sql::Row;

namespace {

constexpr char kAdminPassword[] = "admin-password";

}  // namespace

bool SqlOperatorAuth::SetAdminPassword(const std::string& record, std::string* error) {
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

Found<std::string> SqlOperatorAuth::AdminPassword() {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT value FROM settings WHERE name = ?", {kAdminPassword}, &rows, &why)) {
    return Found<std::string>::Failure(why);
  }
  if (rows.empty()) return Found<std::string>::Missing();
  return Found<std::string>::Of(*rows[0][0]);
}

bool SqlOperatorAuth::CreateAdminSession(const std::string& tokenHash, const std::string& csrf, int64_t nowMs,
                                         int64_t expiresMs) {
  return Write(
      [&](Connection& db, std::string* why) {
        return db.Run("DELETE FROM admin_sessions WHERE expires_ms <= ?", {nowMs}, nullptr, nullptr, why) &&
               db.Run("INSERT INTO admin_sessions (token_hash, csrf, expires_ms) VALUES (?, ?, ?)",
                      {tokenHash, csrf, expiresMs}, nullptr, nullptr, why);
      },
      nullptr);
}

Found<std::string> SqlOperatorAuth::FindAdminSession(const std::string& tokenHash, int64_t nowMs) {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT csrf FROM admin_sessions WHERE token_hash = ? AND expires_ms > ?", {tokenHash, nowMs}, &rows,
            &why)) {
    return Found<std::string>::Failure(why);
  }
  if (rows.empty()) return Found<std::string>::Missing();
  return Found<std::string>::Of(*rows[0][0]);
}

Wrote SqlOperatorAuth::EndAdminSession(const std::string& tokenHash) {
  return Change("DELETE FROM admin_sessions WHERE token_hash = ?", {tokenHash});
}

}  // namespace qrv::server
