// Sessions and the runs they open, over SQL.
#include "store/sql_store.h"

#include <algorithm>

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::FromHex;
using sql::Int;
using sql::Param;
using sql::Row;

namespace {

// A session's last use is written only when older than this (or a quarter of the idle limit), so
// the requests of a busy session are reads.
constexpr int64_t kTouchAfterMs = 60 * 1000;

}  // namespace

Wrote SqlSessionRecords::CreateSession(const std::string& tokenHash, const SessionRow& session, int64_t nowMs) {
  std::string error;
  bool ok = Write(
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
                       " refused_since_login = 0, run_outcome = '', run_outcome_index = -1, run_outcome_reason = '',"
                       " run_outcome_ms = 0",
                   {session.serial, nowMs, nowMs, session.releaseId, tokenHash, nowMs}, nullptr, nullptr, why) &&
               // The member's earlier outcome stands until this run reports one of its own.
               (session.rolloutId == 0 ||
                db.Run("UPDATE rollout_devices SET run_session = ?, listed_ms = ?, run_closed = 0"
                       " WHERE rollout_id = ? AND serial = ?",
                       {tokenHash, nowMs, session.rolloutId, session.serial}, nullptr, nullptr, why));
      },
      &error);
  return ok ? Wrote::Took() : Wrote::Failure(error);
}

Found<SessionRow> SqlSessionRecords::FindSession(const std::string& tokenHash, int64_t nowMs, int64_t idleMs) {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT s.serial, s.release_id, s.log_dir, s.log_dir_refused, s.last_used_ms FROM sessions s"
            " JOIN devices d ON d.serial = s.serial"
            " WHERE s.token_hash = ? AND s.last_used_ms >= ? AND d.disabled = 0",
            {tokenHash, nowMs - idleMs}, &rows, &why)) {
    return Found<SessionRow>::Failure(why);
  }
  if (rows.empty()) {
    return Found<SessionRow>::Missing();
  }
  SessionRow session;
  session.serial = *rows[0][0];
  session.releaseId = Int(rows[0][1]);
  session.logDir = *rows[0][2];
  session.logDirRefused = Int(rows[0][3]) != 0;
  int64_t stale = nowMs - std::min(kTouchAfterMs, idleMs / 4);
  // The session was found either way: a touch that fails now is made by its next request.
  if (Int(rows[0][4]) < stale) {
    Write(
        [&](Connection& db, std::string* why) {
          return db.Run("UPDATE sessions SET last_used_ms = ? WHERE token_hash = ? AND last_used_ms < ?",
                        {nowMs, tokenHash, nowMs}, nullptr, nullptr, why);
        },
        nullptr);
  }
  return Found<SessionRow>::Of(std::move(session));
}

Wrote SqlSessionRecords::SetSessionLogDir(const std::string& tokenHash, const std::string& dir, bool refused) {
  return Change("UPDATE sessions SET log_dir = ?, log_dir_refused = ? WHERE token_hash = ?", {dir, refused, tokenHash});
}

Wrote SqlSessionRecords::EndSession(const std::string& tokenHash, uint32_t files, int64_t nowMs) {
  int64_t ended = 0;
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        return db.Run(
                   "UPDATE device_activity SET run_closed = 1, run_files = run_files + ?,"
                   " last_seen_ms = CASE WHEN last_seen_ms < ? THEN ? ELSE last_seen_ms END"
                   " WHERE run_session = ?",
                   {files, nowMs, nowMs, tokenHash}, nullptr, nullptr, why) &&
               db.Run("UPDATE rollout_devices SET run_closed = 1 WHERE run_session = ?", {tokenHash}, nullptr, nullptr,
                      why) &&
               db.Run("DELETE FROM sessions WHERE token_hash = ?", {tokenHash}, nullptr, &ended, why);
      },
      &error);
  return Outcome(ok, ended, error);
}

Wrote SqlSessionRecords::AddRunFiles(const std::vector<std::pair<std::string, uint32_t>>& filesBySession) {
  if (filesBySession.empty()) return Wrote::Nothing();
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        for (const auto& [tokenHash, files] : filesBySession) {
          if (!db.Run("UPDATE device_activity SET run_files = run_files + ? WHERE run_session = ?", {files, tokenHash},
                      nullptr, nullptr, why)) {
            return false;
          }
        }
        return true;
      },
      &error);
  return ok ? Wrote::Took() : Wrote::Failure(error);
}

Found<size_t> SqlSessionRecords::LiveSessions(int64_t nowMs, int64_t idleMs) {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT COUNT(*) FROM sessions s JOIN devices d ON d.serial = s.serial"
            " WHERE s.last_used_ms >= ? AND d.disabled = 0",
            {nowMs - idleMs}, &rows, &why)) {
    return Found<size_t>::Failure(why);
  }
  return Found<size_t>::Of(rows.empty() ? 0 : static_cast<size_t>(Int(rows[0][0])));
}

Found<std::vector<std::pair<int64_t, size_t>>> SqlSessionRecords::LiveDevicesByRelease(int64_t nowMs, int64_t idleMs) {
  using Counts = std::vector<std::pair<int64_t, size_t>>;
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT s.release_id, COUNT(DISTINCT s.serial) FROM sessions s JOIN devices d ON d.serial = s.serial"
            " WHERE s.last_used_ms >= ? AND d.disabled = 0 GROUP BY s.release_id ORDER BY s.release_id",
            {nowMs - idleMs}, &rows, &why)) {
    return Found<Counts>::Failure(why);
  }
  Counts counts;
  for (const Row& row : rows) {
    counts.emplace_back(Int(row[0]), static_cast<size_t>(Int(row[1])));
  }
  return Found<Counts>::Of(std::move(counts));
}

Found<size_t> SqlSessionRecords::DropIdleSessions(int64_t nowMs, int64_t idleMs) {
  int64_t dropped = 0;
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        return db.Run("DELETE FROM sessions WHERE last_used_ms < ?", {nowMs - idleMs}, nullptr, &dropped, why);
      },
      &error);
  if (!ok) return Found<size_t>::Failure(error);
  return Found<size_t>::Of(static_cast<size_t>(dropped));
}

}  // namespace qrv::server
