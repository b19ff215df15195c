// The server's shared state: devices, sessions, releases and the index of uploaded logs, behind one
// interface with an embedded backend (SQLite in the root) and a shared one (PostgreSQL). Every
// instance serving a fleet opens the same store, so any instance can answer any device.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/file_record.h"

namespace qrv::server {

struct DeviceRow {
  std::string serial;
  std::string passwordHash;  // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
  bool disabled = false;
  int64_t createdMs = 0;  // Unix time in milliseconds
};

// One file of a release, as the updater is told of it, and where its content lies.
struct ReleaseFile {
  std::string name;  // relative, backslash-separated, at most 247 bytes
  uint32_t size = 0;
  std::array<unsigned char, 16> md5{};
  std::array<char, kStampBytes> stamp{};
  bool manifestCheck = false;
  std::string object;  // SHA-256 of the content, 64 hex digits: its name in the object folder
};

struct ReleaseRow {
  int64_t id = 0;
  int64_t createdMs = 0;
  uint32_t files = 0;
  uint64_t bytes = 0;
  bool current = false;
};

struct SessionRow {
  std::string serial;
  int64_t releaseId = 0;
  // The folder the device last announced for its logs, '/'-separated ("" is the log root).
  std::string logDir;
  // The last announcement was refused: uploads are refused until a valid one arrives.
  bool logDirRefused = false;
};

struct LogUploadRow {
  std::string serial;
  // Where the file lies below logs/<serial>/, '/'-separated: unique per device. It differs from
  // `name` when an earlier upload already took that name (see StoredLogName).
  std::string path;
  uint64_t bytes = 0;
  int64_t receivedMs = 0;
  // The folder the device announced and the file name it sent, '/'-separated; "" in rows written
  // before names were kept apart from paths (then `path` is the name).
  std::string name;
};

// What the operator sees of one device. Times are Unix milliseconds; 0 means never.
struct DeviceInventoryRow {
  std::string serial;
  bool disabled = false;
  int64_t createdMs = 0;
  int64_t firstSeenMs = 0;  // the first accepted login
  int64_t lastSeenMs = 0;   // the last accepted login or closing request
  // The release the device was last listed (0: never listed; it may have been pruned since).
  int64_t lastReleaseId = 0;
  // The last run: the file list that opened it, the files fetched in it and whether the device
  // said it was over. Files fetched on other instances arrive within seconds of their request.
  int64_t lastRunStartedMs = 0;
  uint32_t lastRunFiles = 0;
  bool lastRunClosed = false;
  // Logins refused for this serial (wrong password, or the device disabled): the last one and how
  // many since the last accepted login.
  int64_t lastRefusedMs = 0;
  uint32_t refusedSinceLastLogin = 0;
  // The device's uploaded logs as indexed now.
  uint32_t logFiles = 0;
  uint64_t logBytes = 0;
};

struct InventoryFilter {
  // Case-insensitive part of the serial; "" matches every device.
  std::string serialContains;
  size_t limit = 0;  // 0: no limit
  size_t offset = 0;
};

// Thread-safe: one store serves every worker thread of an instance. Calls that can fail on the
// database's side return false or none and put the reason in `error` where they take one.
class Store {
 public:
  virtual ~Store() = default;

  // Devices. Put adds or replaces (and enables); PutMany does it for many in one transaction.
  virtual bool PutDevice(const DeviceRow& device, std::string* error) = 0;
  virtual bool PutDevices(const std::vector<DeviceRow>& devices, std::string* error) = 0;
  virtual std::optional<DeviceRow> FindDevice(const std::string& serial) = 0;
  // Both end the device's sessions at once. False when the device is unknown.
  virtual bool RemoveDevice(const std::string& serial) = 0;
  virtual bool SetDeviceDisabled(const std::string& serial, bool disabled) = 0;

  // Releases are immutable once added. AddRelease stores the files and the row in one
  // transaction and, with makeCurrent, makes it current in the same one; the new id or none.
  virtual std::optional<int64_t> AddRelease(const std::vector<ReleaseFile>& files, int64_t createdMs, bool makeCurrent,
                                            std::string* error) = 0;
  virtual std::vector<ReleaseRow> ListReleases() = 0;
  virtual std::optional<int64_t> CurrentRelease() = 0;
  virtual bool MakeCurrent(int64_t id) = 0;
  // The files in list order (byte-wise by name), or none for an unknown release.
  virtual std::optional<std::vector<ReleaseFile>> ReleaseFiles(int64_t id) = 0;
  // Removes a release that is neither current nor the release of a live session; false otherwise.
  virtual bool RemoveRelease(int64_t id, int64_t nowMs, int64_t idleMs) = 0;
  // Every object some release still names.
  virtual std::vector<std::string> ReferencedObjects() = 0;

  // Sessions are keyed by the SHA-256 of the cookie's token, so the store never holds a cookie.
  // A session is live while its device exists and is enabled and it was used within idleMs.
  // Creating one is an accepted login that listed the session's release: it starts the device's
  // last run in the inventory.
  virtual bool CreateSession(const std::string& tokenHash, const SessionRow& session, int64_t nowMs) = 0;
  // Marks the session used; none when it is not live.
  virtual std::optional<SessionRow> FindSession(const std::string& tokenHash, int64_t nowMs, int64_t idleMs) = 0;
  virtual void SetSessionLogDir(const std::string& tokenHash, const std::string& dir, bool refused) = 0;
  // The closing request: the session ends and its run is marked closed, with `files` fetched on
  // this instance not yet added by AddRunFiles.
  virtual void EndSession(const std::string& tokenHash, uint32_t files = 0, int64_t nowMs = 0) = 0;
  // Files fetched per session (by token hash) since the last call, added to their runs in one
  // write. A session that has ended still counts for its run; one replaced by a newer run does not.
  virtual void AddRunFiles(const std::vector<std::pair<std::string, uint32_t>>& filesBySession) = 0;
  virtual size_t LiveSessions(int64_t nowMs, int64_t idleMs) = 0;
  // Live sessions' devices counted by the release they were listed from.
  virtual std::vector<std::pair<int64_t, size_t>> LiveDevicesByRelease(int64_t nowMs, int64_t idleMs) = 0;
  // Deletes the sessions idle longer than idleMs; how many went.
  virtual size_t DropIdleSessions(int64_t nowMs, int64_t idleMs) = 0;

  // A number that moves whenever a device is disabled or removed, by any instance, so answers
  // remembered under an older number are stale. None when the store cannot tell without a query
  // (then nothing may be remembered).
  virtual std::optional<uint64_t> ChangeGeneration() { return std::nullopt; }

  // Whether the database answers a query; `error` says why not.
  virtual bool Ping(std::string* error) = 0;

  // Logins with no run: accepted but offered the client instead of a list, or refused. A refusal
  // of an unknown serial writes nothing.
  virtual void RecordLoginSeen(const std::string& serial, int64_t nowMs) = 0;
  virtual void RecordLoginRefused(const std::string& serial, int64_t nowMs) = 0;

  // Devices by serial, with their activity; `filter` picks and pages.
  virtual std::vector<DeviceInventoryRow> ListDeviceInventory(const InventoryFilter& filter) = 0;
  virtual size_t CountDeviceInventory(const std::string& serialContains) = 0;
  virtual std::optional<DeviceInventoryRow> FindDeviceInventory(const std::string& serial) = 0;

  // Uploaded logs: one row per stored file. Adding a path the device already has fails.
  virtual bool AddLogUpload(const LogUploadRow& upload, std::string* error) = 0;
  // Oldest first (by time received, then path).
  virtual std::vector<LogUploadRow> LogUploads(const std::string& serial) = 0;
  virtual std::optional<LogUploadRow> FindLogUpload(const std::string& serial, const std::string& path) = 0;
  // True only for the call that removed the row, so of instances racing one removes the file.
  virtual bool RemoveLogUpload(const std::string& serial, const std::string& path) = 0;
  // Logs stored before they were indexed: `find` is called once per database, the first time,
  // and what it finds is indexed (paths already indexed are kept as they are).
  virtual bool IndexLogsOnce(const std::function<std::vector<LogUploadRow>()>& find, size_t* added,
                             std::string* error) = 0;
  // Every device's uploads received before `beforeMs`, oldest first, at most `limit`.
  virtual std::vector<LogUploadRow> LogUploadsBefore(int64_t beforeMs, size_t limit) = 0;

  // The console's operator: one password record (as HashPassword makes it) and sessions keyed,
  // like the devices', by the SHA-256 of the cookie. Setting the password ends every session.
  virtual bool SetAdminPassword(const std::string& record, std::string* error) = 0;
  virtual std::optional<std::string> AdminPassword() = 0;
  // `csrf`: the token the session's forms carry. Sessions expired by `nowMs` are swept out here.
  virtual bool CreateAdminSession(const std::string& tokenHash, const std::string& csrf, int64_t nowMs,
                                  int64_t expiresMs) = 0;
  // The session's CSRF token while it has not expired, or none.
  virtual std::optional<std::string> FindAdminSession(const std::string& tokenHash, int64_t nowMs) = 0;
  virtual void EndAdminSession(const std::string& tokenHash) = 0;
};

// `database`: empty for SQLite in `root` (created with its schema when missing), or a
// "postgresql://" URL. Brings the schema up to date either way; none, with the reason, on failure.
// A root with a devices/ folder of per-device files (older roots) gets them imported into the
// store once; later changes to that folder are not read.
std::unique_ptr<Store> OpenStore(const std::filesystem::path& root, const std::string& database, std::string* error);

// The schema's version is the number of migrations applied. For tests of upgrades: opens with the
// schema brought only up to `version` (never down).
int LatestSchemaVersion();
std::unique_ptr<Store> OpenStoreAtVersion(const std::filesystem::path& root, const std::string& database, int version,
                                          std::string* error);

}  // namespace qrv::server
