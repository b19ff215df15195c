// The store over SQL, one class per concern, each on the shared database; SqlStore joins them.
// Inside store/ only: the rest of the server sees the interfaces of store.h.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/sql_database.h"
#include "store/store.h"

namespace qrv::server {

// A device's activity row may come from a refused login, before the device was ever seen.
constexpr char kFirstSeenKept[] =
    " first_seen_ms = CASE WHEN device_activity.first_seen_ms = 0 THEN excluded.first_seen_ms"
    " ELSE device_activity.first_seen_ms END";

// What each concern's statements run on.
class SqlConcern {
 protected:
  explicit SqlConcern(sql::Database& db) : db_(db) {}
  bool Read(const std::string& statement, const std::vector<sql::Param>& params, std::vector<sql::Row>* rows,
            std::string* error) {
    return db_.Read(statement, params, rows, error);
  }
  // A write's outcome: failed, or took when it changed a row (nothing otherwise).
  static Wrote Outcome(bool ok, int64_t changed, const std::string& error) {
    if (!ok) return Wrote::Failure(error);
    return changed > 0 ? Wrote::Took() : Wrote::Nothing();
  }
  template <typename Body>
  bool Write(Body body, std::string* error) {
    return db_.Write(body, error);
  }
  // One statement in a transaction of its own.
  Wrote Change(const std::string& statement, const std::vector<sql::Param>& params) {
    int64_t changed = 0;
    std::string error;
    bool ok =
        Write([&](sql::Connection& db, std::string* why) { return db.Run(statement, params, nullptr, &changed, why); },
              &error);
    return Outcome(ok, changed, error);
  }
  void BumpGeneration() { db_.BumpGeneration(); }
  static bool NotifyDeviceChange(sql::Connection& db, const std::string& serial, std::string* why) {
    return sql::Database::NotifyDeviceChange(db, serial, why);
  }
  static int64_t NowMs() { return sql::WallClockMs(); }

  sql::Database& db_;
};

class SqlDeviceRecords : public virtual DeviceRecords, protected SqlConcern {
 public:
  explicit SqlDeviceRecords(sql::Database& db) : SqlConcern(db) {}
  // The per-device files of an older root, once per database; devices the store already has win.
  bool ImportDevicesFolder(const std::filesystem::path& folder, std::string* error);
  bool PutDevice(const DeviceRow& device, std::string* error) override;
  bool PutDevices(const std::vector<DeviceRow>& devices, std::string* error) override;
  Found<DeviceRow> FindDevice(const std::string& serial) override;
  Wrote RemoveDevice(const std::string& serial) override;
  Wrote SetDeviceDisabled(const std::string& serial, bool disabled) override;
  // The listener starts with the first question, so commands that never ask hold no connection for it.
  std::optional<uint64_t> ChangeGeneration() override;
  // Only a registered serial gets a row, so refusals of made-up serials cost no storage.
  Wrote RecordLoginSeen(const std::string& serial, int64_t nowMs) override;
  Wrote RecordLoginRefused(const std::string& serial, int64_t nowMs) override;
  Found<std::vector<DeviceInventoryRow>> ListDeviceInventory(const InventoryFilter& filter) override;
  Found<size_t> CountDeviceInventory(const std::string& serialContains) override;
  Found<DeviceInventoryRow> FindDeviceInventory(const std::string& serial) override;

 private:
  static constexpr char kInventorySelect[] =
      "SELECT d.serial, d.disabled, d.created_ms, a.first_seen_ms, a.last_seen_ms, a.last_release_id,"
      " a.run_started_ms, a.run_files, a.run_closed, a.last_refused_ms, a.refused_since_login,"
      " (SELECT COUNT(*) FROM log_uploads l WHERE l.serial = d.serial),"
      " (SELECT SUM(l.bytes) FROM log_uploads l WHERE l.serial = d.serial),"
      " d.group_name, d.pinned_release, a.run_outcome, a.run_outcome_index, a.run_outcome_reason"
      " FROM devices d LEFT JOIN device_activity a ON a.serial = d.serial";
  // OFFSET wants a LIMIT before it in SQLite; both take this one as none.
  static constexpr char kNoLimit[] = " LIMIT 9223372036854775807";
  // A LIKE pattern matching serials that contain `part`, whatever its case.
  static std::string ContainsPattern(const std::string& part);
  Found<std::vector<DeviceInventoryRow>> Inventory(const std::string& sql, const std::vector<sql::Param>& params);
  // `replace`: an existing device takes the new hash and is enabled; otherwise it is kept.
  static bool InsertDevices(sql::Connection& db, const std::vector<DeviceRow>& devices, bool replace, std::string* why);
};

class SqlReleaseRecords : public virtual ReleaseRecords, protected SqlConcern {
 public:
  explicit SqlReleaseRecords(sql::Database& db) : SqlConcern(db) {}
  std::optional<int64_t> AddRelease(const std::vector<ReleaseFile>& files, int64_t createdMs, bool makeCurrent,
                                    std::string* error) override;
  Found<std::vector<ReleaseRow>> ListReleases() override;
  Found<int64_t> CurrentRelease() override;
  Wrote MakeCurrent(int64_t id) override;
  Found<std::vector<ReleaseFile>> ReleaseFiles(int64_t id) override;
  Wrote RemoveRelease(int64_t id, int64_t nowMs, int64_t idleMs) override;
  Found<std::vector<std::string>> ReferencedObjects() override;

 private:
  // Changes no row when no release has the id given.
  static constexpr char kSetCurrent[] =
      "INSERT INTO current_release (slot, release_id) SELECT 1, id FROM releases WHERE id = ?"
      " ON CONFLICT (slot) DO UPDATE SET release_id = excluded.release_id";
};

class SqlSessionRecords : public virtual SessionRecords, protected SqlConcern {
 public:
  explicit SqlSessionRecords(sql::Database& db) : SqlConcern(db) {}
  Wrote CreateSession(const std::string& tokenHash, const SessionRow& session, int64_t nowMs) override;
  Found<SessionRow> FindSession(const std::string& tokenHash, int64_t nowMs, int64_t idleMs) override;
  Wrote SetSessionLogDir(const std::string& tokenHash, const std::string& dir, bool refused) override;
  Wrote EndSession(const std::string& tokenHash, uint32_t files, int64_t nowMs) override;
  Wrote AddRunFiles(const std::vector<std::pair<std::string, uint32_t>>& filesBySession) override;
  Found<size_t> LiveSessions(int64_t nowMs, int64_t idleMs) override;
  Found<std::vector<std::pair<int64_t, size_t>>> LiveDevicesByRelease(int64_t nowMs, int64_t idleMs) override;
  Found<size_t> DropIdleSessions(int64_t nowMs, int64_t idleMs) override;
};

class SqlLogIndex : public virtual LogIndex, protected SqlConcern {
 public:
  explicit SqlLogIndex(sql::Database& db) : SqlConcern(db) {}
  bool AddLogUpload(const LogUploadRow& upload, std::string* error) override;
  Found<std::vector<LogUploadRow>> LogUploads(const std::string& serial) override;
  Found<LogUploadRow> FindLogUpload(const std::string& serial, const std::string& path) override;
  Wrote RemoveLogUpload(const std::string& serial, const std::string& path) override;
  bool IndexLogsOnce(const std::function<std::vector<LogUploadRow>()>& find, size_t* added,
                     std::string* error) override;
  Found<std::vector<LogUploadRow>> LogUploadsBefore(int64_t beforeMs, size_t limit) override;

 private:
  static constexpr char kUploadSelect[] = "SELECT serial, path, bytes, received_ms, name FROM log_uploads";
  Found<std::vector<LogUploadRow>> Uploads(const std::string& sql, const std::vector<sql::Param>& params);
};

class SqlOperatorAuth : public virtual OperatorAuth, protected SqlConcern {
 public:
  explicit SqlOperatorAuth(sql::Database& db) : SqlConcern(db) {}
  bool SetAdminPassword(const std::string& record, std::string* error) override;
  Found<std::string> AdminPassword() override;
  bool CreateAdminSession(const std::string& tokenHash, const std::string& csrf, int64_t nowMs,
                          int64_t expiresMs) override;
  Found<std::string> FindAdminSession(const std::string& tokenHash, int64_t nowMs) override;
  Wrote EndAdminSession(const std::string& tokenHash) override;
};

class SqlRolloutRecords : public virtual RolloutRecords, protected SqlConcern {
 public:
  explicit SqlRolloutRecords(sql::Database& db) : SqlConcern(db) {}
  Wrote SetDeviceGroups(const std::vector<std::pair<std::string, std::string>>& serialGroups,
                        std::string* missing) override;
  Wrote SetDevicePin(const std::string& serial, int64_t releaseId, std::string* missing) override;
  OutcomeResult RecordOutcome(const std::string& tokenHash, const RunOutcome& outcome, int64_t nowMs,
                              std::string* error) override;
  Found<ListingFacts> Listing(const std::string& serial) override;
  Found<std::vector<std::string>> RolloutCandidates(const std::string& group) override;
  std::optional<int64_t> StartRollout(const RolloutRow& rollout, const std::vector<std::string>& serials,
                                      const WaveOf& waveOf, std::string* error) override;
  Found<RolloutRow> FindRollout(int64_t id) override;
  Found<RolloutRow> LatestRollout() override;
  Found<std::vector<WaveCounts>> RolloutWaves(int64_t id, int64_t nowMs, int64_t idleMs) override;
  Wrote ChangeRollout(const RolloutChange& change, int64_t nowMs) override;

 private:
  static constexpr char kRolloutSelect[] =
      "SELECT id, release_id, group_name, waves, started_waves, advance_percent, max_failed_percent, min_reports,"
      " state, reason, created_ms, changed_ms FROM rollouts";
  // From the row's first column on.
  static RolloutRow ToRollout(const sql::Row& row, size_t first = 0);
  Found<RolloutRow> OneRollout(const std::string& where, const std::vector<sql::Param>& params);
};

class SqlStore final : public Store,
                       public SqlDeviceRecords,
                       public SqlReleaseRecords,
                       public SqlSessionRecords,
                       public SqlLogIndex,
                       public SqlOperatorAuth,
                       public SqlRolloutRecords {
 public:
  // The concerns keep a reference to `db`, which the store then owns.
  explicit SqlStore(std::unique_ptr<sql::Database> db);
  bool Ping(std::string* error) override { return database_->Ping(error); }

  // Brings the schema up to `target` migrations under the schema lock, so instances starting
  // together apply each step once.
  bool Migrate(size_t target, std::string* error);

 private:
  std::unique_ptr<sql::Database> database_;
};

}  // namespace qrv::server
