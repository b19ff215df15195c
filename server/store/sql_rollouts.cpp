// Groups, pins, run outcomes and rollouts, over SQL.
#include <algorithm>
#include <sstream>

#include "store/sql_store.h"

namespace qrv::server {

using sql::Connection;
using sql::Int;
using sql::Param;
using sql::Row;

namespace {

std::string JoinWaves(const std::vector<int>& waves) {
  std::string text;
  for (int w : waves) text += (text.empty() ? "" : ",") + std::to_string(w);
  return text;
}

std::vector<int> SplitWaves(const std::string& text) {
  std::vector<int> waves;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) waves.push_back(std::stoi(part));
  }
  return waves;
}

}  // namespace

RolloutRow SqlRolloutRecords::ToRollout(const Row& row, size_t first) {
  RolloutRow r;
  r.id = Int(row[first]);
  r.releaseId = Int(row[first + 1]);
  r.group = row[first + 2].value_or("");
  r.waves = SplitWaves(row[first + 3].value_or(""));
  r.startedWaves = static_cast<int>(Int(row[first + 4]));
  r.advancePercent = static_cast<int>(Int(row[first + 5]));
  r.maxFailedPercent = static_cast<int>(Int(row[first + 6]));
  r.minReports = static_cast<int>(Int(row[first + 7]));
  r.state = row[first + 8].value_or("");
  r.reason = row[first + 9].value_or("");
  r.createdMs = Int(row[first + 10]);
  r.changedMs = Int(row[first + 11]);
  return r;
}

// A transaction that finds a device or release missing rolls back: a change is made whole or not at all.
Wrote SqlRolloutRecords::SetDeviceGroups(const std::vector<std::pair<std::string, std::string>>& serialGroups,
                                         std::string* missing) {
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        missing->clear();
        for (const auto& [serial, group] : serialGroups) {
          int64_t changed = 0;
          if (!db.Run("UPDATE devices SET group_name = ? WHERE serial = ?", {group, serial}, nullptr, &changed, why)) {
            return false;
          }
          if (changed == 0) {
            *missing = "device " + serial;
            return false;
          }
        }
        return true;
      },
      &error);
  if (!missing->empty()) return Wrote::Nothing();
  return ok ? Wrote::Took() : Wrote::Failure(error);
}

Wrote SqlRolloutRecords::SetDevicePin(const std::string& serial, int64_t releaseId, std::string* missing) {
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        missing->clear();
        std::vector<Row> rows;
        if (releaseId != 0) {
          if (!db.Run("SELECT id FROM releases WHERE id = ?", {releaseId}, &rows, nullptr, why)) return false;
          if (rows.empty()) {
            *missing = "release " + std::to_string(releaseId);
            return false;
          }
        }
        int64_t changed = 0;
        if (!db.Run("UPDATE devices SET pinned_release = ? WHERE serial = ?", {releaseId, serial}, nullptr, &changed,
                    why)) {
          return false;
        }
        if (changed == 0) *missing = "device " + serial;
        return changed > 0;
      },
      &error);
  if (!missing->empty()) return Wrote::Nothing();
  return ok ? Wrote::Took() : Wrote::Failure(error);
}

OutcomeResult SqlRolloutRecords::RecordOutcome(const std::string& tokenHash, const RunOutcome& outcome, int64_t nowMs,
                                               std::string* error) {
  OutcomeResult result = OutcomeResult::kFailed;
  // The result of the body's last run, which the pool repeats only when it provably did not commit.
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        int64_t changed = 0;
        if (!db.Run("UPDATE device_activity SET run_outcome = ?, run_outcome_index = ?, run_outcome_reason = ?,"
                    " run_outcome_ms = ? WHERE run_session = ? AND run_outcome = ''",
                    {outcome.kind, outcome.index, outcome.reason, nowMs, tokenHash}, nullptr, &changed, why)) {
          return false;
        }
        if (changed == 0) {
          std::vector<Row> rows;
          if (!db.Run("SELECT COUNT(*) FROM device_activity WHERE run_session = ?", {tokenHash}, &rows, nullptr, why)) {
            return false;
          }
          result = !rows.empty() && Int(rows[0][0]) > 0 ? OutcomeResult::kAlreadyRecorded : OutcomeResult::kNoRun;
          return true;
        }
        result = OutcomeResult::kRecorded;
        return db.Run("UPDATE rollout_devices SET outcome = ?, outcome_ms = ? WHERE run_session = ?",
                      {outcome.kind, nowMs, tokenHash}, nullptr, nullptr, why);
      },
      error);
  return ok ? result : OutcomeResult::kFailed;
}

Found<ListingFacts> SqlRolloutRecords::Listing(const std::string& serial) {
  ListingFacts facts;
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT (SELECT release_id FROM current_release WHERE slot = 1),"
            " (SELECT pinned_release FROM devices WHERE serial = ?),"
            " (SELECT wave FROM rollout_devices m WHERE m.rollout_id = r.id AND m.serial = ?),"
            " (SELECT outcome FROM rollout_devices m WHERE m.rollout_id = r.id AND m.serial = ?),"
            " r.id, r.release_id, r.group_name, r.waves, r.started_waves, r.advance_percent, r.max_failed_percent,"
            " r.min_reports, r.state, r.reason, r.created_ms, r.changed_ms"
            " FROM (SELECT 1 AS one) o LEFT JOIN rollouts r ON r.id = (SELECT MAX(id) FROM rollouts)",
            {serial, serial, serial}, &rows, &why)) {
    return Found<ListingFacts>::Failure(why);
  }
  // The query's one row comes whatever the tables hold.
  if (rows.empty()) return Found<ListingFacts>::Failure("the listing query returned no row");
  const Row& row = rows[0];
  if (row[0]) facts.current = Int(row[0]);
  facts.pinned = Int(row[1]);
  if (row[4]) {
    facts.rollout = ToRollout(row, 4);
    if (row[2]) facts.wave = static_cast<int>(Int(row[2]));
    std::string outcome = row[3].value_or("");
    facts.completed = outcome == "complete" || outcome == "uptodate";
  }
  return Found<ListingFacts>::Of(std::move(facts));
}

Found<std::vector<std::string>> SqlRolloutRecords::RolloutCandidates(const std::string& group) {
  std::vector<Row> rows;
  std::string why;
  std::vector<std::string> serials;
  std::string sql = "SELECT serial FROM devices WHERE disabled = 0 AND pinned_release = 0";
  std::vector<Param> params;
  if (!group.empty()) {
    sql += " AND group_name = ?";
    params.emplace_back(group);
  }
  if (!Read(sql + " ORDER BY serial", params, &rows, &why)) return Found<std::vector<std::string>>::Failure(why);
  for (const Row& row : rows) serials.push_back(*row[0]);
  return Found<std::vector<std::string>>::Of(std::move(serials));
}

std::optional<int64_t> SqlRolloutRecords::StartRollout(const RolloutRow& rollout,
                                                       const std::vector<std::string>& serials, const WaveOf& waveOf,
                                                       std::string* error) {
  std::optional<int64_t> id;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        std::vector<Row> rows;
        if (!db.Run("SELECT id FROM releases WHERE id = ?", {rollout.releaseId}, &rows, nullptr, why)) return false;
        if (rows.empty()) {
          *why = "no release " + std::to_string(rollout.releaseId);
          return false;
        }
        rows.clear();
        if (!db.Run("SELECT id FROM rollouts WHERE is_open = 1", {}, &rows, nullptr, why)) return false;
        if (!rows.empty()) {
          *why = "rollout " + *rows[0][0] + " is still open: abort it or let it end first";
          return false;
        }
        // The unique index on is_open refuses a second open rollout that a racing start inserts.
        if (!db.Run("INSERT INTO rollouts (release_id, group_name, waves, started_waves, advance_percent,"
                    " max_failed_percent, min_reports, state, is_open, reason, created_ms, changed_ms)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?) RETURNING id",
                    {rollout.releaseId, rollout.group, JoinWaves(rollout.waves), rollout.startedWaves,
                     rollout.advancePercent, rollout.maxFailedPercent, rollout.minReports, kRolloutRunning,
                     rollout.reason, rollout.createdMs, rollout.createdMs},
                    &rows, nullptr, why) ||
            rows.empty()) {
          return false;
        }
        id = Int(rows[0][0]);
        return sql::InsertRows(
            db, "INSERT INTO rollout_devices (rollout_id, serial, wave)", 3, serials.size(),
            [&](size_t i, std::vector<Param>* params) {
              params->insert(params->end(), {*id, serials[i], waveOf(serials[i], *id)});
            },
            "", nullptr, why);
      },
      error);
  return ok ? id : std::nullopt;
}

Found<RolloutRow> SqlRolloutRecords::FindRollout(int64_t id) { return OneRollout(" WHERE id = ?", {id}); }

Found<RolloutRow> SqlRolloutRecords::LatestRollout() { return OneRollout(" ORDER BY id DESC LIMIT 1", {}); }

Found<RolloutRow> SqlRolloutRecords::OneRollout(const std::string& where, const std::vector<Param>& params) {
  std::vector<Row> rows;
  std::string why;
  if (!Read(std::string(kRolloutSelect) + where, params, &rows, &why)) return Found<RolloutRow>::Failure(why);
  if (rows.empty()) return Found<RolloutRow>::Missing();
  return Found<RolloutRow>::Of(ToRollout(rows[0]));
}

Found<std::vector<WaveCounts>> SqlRolloutRecords::RolloutWaves(int64_t id, int64_t nowMs, int64_t idleMs) {
  using Waves = Found<std::vector<WaveCounts>>;
  std::vector<WaveCounts> waves;
  Found<RolloutRow> rollout = FindRollout(id);
  if (rollout.failed()) return Waves::Failure(rollout.error());
  if (rollout.missing()) return Waves::Missing();
  for (size_t i = 0; i < rollout->waves.size(); ++i) waves.push_back(WaveCounts{static_cast<int>(i)});
  std::vector<Row> rows;
  std::string why;
  // Removed devices no longer count.
  if (!Read("SELECT m.wave, COUNT(*), SUM(CASE WHEN m.run_session <> '' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN m.outcome IN ('complete', 'uptodate') THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN m.outcome = 'failed' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN m.run_session <> '' AND m.outcome IN ('', 'handover') AND m.run_closed = 0"
            " AND m.listed_ms < ? THEN 1 ELSE 0 END)"
            " FROM rollout_devices m JOIN devices d ON d.serial = m.serial WHERE m.rollout_id = ?"
            " GROUP BY m.wave ORDER BY m.wave",
            {nowMs - idleMs, id}, &rows, &why)) {
    return Waves::Failure(why);
  }
  for (const Row& row : rows) {
    size_t wave = static_cast<size_t>(Int(row[0]));
    if (wave >= waves.size()) continue;
    waves[wave].devices = static_cast<size_t>(Int(row[1]));
    waves[wave].listed = static_cast<size_t>(Int(row[2]));
    waves[wave].complete = static_cast<size_t>(Int(row[3]));
    waves[wave].failed = static_cast<size_t>(Int(row[4]));
    waves[wave].unfinished = static_cast<size_t>(Int(row[5]));
  }
  return Waves::Of(std::move(waves));
}

Wrote SqlRolloutRecords::ChangeRollout(const RolloutChange& change, int64_t nowMs) {
  int64_t changed = 0;
  std::string error;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        bool open = change.toState == kRolloutRunning || change.toState == kRolloutPaused;
        std::string placeholders;
        for (size_t i = 0; i < change.fromStates.size(); ++i) placeholders += i ? ", ?" : "?";
        std::string sql = "UPDATE rollouts SET state = ?, is_open = " + std::string(open ? "1" : "NULL") +
                          ", started_waves = ?, reason = ?, changed_ms = ? WHERE id = ? AND state IN (" +
                          (placeholders.empty() ? std::string("NULL") : placeholders) + ")";
        std::vector<Param> params = {change.toState, change.startedWaves, change.reason, nowMs, change.id};
        for (const std::string& state : change.fromStates) params.emplace_back(state);
        if (change.atStartedWaves) {
          sql += " AND started_waves = ?";
          params.emplace_back(*change.atStartedWaves);
        }
        if (!db.Run(sql, params, nullptr, &changed, why)) return false;
        if (changed == 0) return true;
        if (change.makeCurrent &&
            !db.Run("INSERT INTO current_release (slot, release_id) SELECT 1, release_id FROM rollouts WHERE id = ?"
                    " ON CONFLICT (slot) DO UPDATE SET release_id = excluded.release_id",
                    {change.id}, nullptr, nullptr, why)) {
          return false;
        }
        return true;
      },
      &error);
  return Outcome(ok, changed, error);
}

}  // namespace qrv::server
