// The devices and their activity, over SQL.
#include "store/sql_store.h"

#include <fstream>
#include <map>

#include "common/names.h"
#include "store/password_record.h"

namespace qrv::server {

namespace fs = std::filesystem;
using sql::Connection;
using sql::FromHex;
using sql::Int;
using sql::Param;
using sql::Row;

namespace {

constexpr char kDevicesFolderImported[] = "devices-folder-imported";

}  // namespace

// The per-device files of an older root, once per database; devices the store already has win.
bool SqlDeviceRecords::ImportDevicesFolder(const fs::path& folder, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return true;
  }
  std::vector<DeviceRow> found;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string serial = it->path().filename().string();
    if (!IsValidSerial(serial) || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string record;
    std::getline(in, record);
    if (!record.empty() && record.back() == '\r') record.pop_back();
    if (!IsPasswordRecord(record)) continue;
    DeviceRow row;
    row.serial = serial;
    row.passwordHash = record;
    row.createdMs = NowMs();
    found.push_back(std::move(row));
  }
  return Write(
      [&](Connection& db, std::string* why) {
        std::vector<Row> rows;
        if (!db.LockSchema(why) ||
            !db.Run("SELECT value FROM settings WHERE name = ?", {kDevicesFolderImported}, &rows, nullptr, why)) {
          return false;
        }
        if (!rows.empty()) return true;
        if (!InsertDevices(db, found, false, why)) return false;
        return db.Run("INSERT INTO settings (name, value) VALUES (?, ?)",
                      {kDevicesFolderImported, std::to_string(found.size())}, nullptr, nullptr, why);
      },
      error);
}

bool SqlDeviceRecords::PutDevice(const DeviceRow& device, std::string* error) { return PutDevices({device}, error); }

bool SqlDeviceRecords::PutDevices(const std::vector<DeviceRow>& devices, std::string* error) {
  // One row per serial, the last one given: an upsert may not touch a row twice.
  std::map<std::string, const DeviceRow*> last;
  for (const DeviceRow& d : devices) last[d.serial] = &d;
  std::vector<DeviceRow> unique;
  for (auto& [serial, row] : last) unique.push_back(*row);
  return Write([&](Connection& db, std::string* why) { return InsertDevices(db, unique, true, why); }, error);
}

Found<DeviceRow> SqlDeviceRecords::FindDevice(const std::string& serial) {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT serial, password_hash, disabled, created_ms FROM devices WHERE serial = ?", {serial}, &rows,
            &why)) {
    return Found<DeviceRow>::Failure(why);
  }
  if (rows.empty()) {
    return Found<DeviceRow>::Missing();
  }
  DeviceRow device;
  device.serial = *rows[0][0];
  device.passwordHash = *rows[0][1];
  device.disabled = Int(rows[0][2]) != 0;
  device.createdMs = Int(rows[0][3]);
  return Found<DeviceRow>::Of(std::move(device));
}

Wrote SqlDeviceRecords::RemoveDevice(const std::string& serial) {
  int64_t removed = 0;
  std::string why;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        return db.Run("DELETE FROM sessions WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM device_activity WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
               db.Run("DELETE FROM devices WHERE serial = ?", {serial}, nullptr, &removed, why) &&
               NotifyDeviceChange(db, serial, why);
      },
      &why);
  if (ok) BumpGeneration();
  return Outcome(ok, removed, why);
}

Wrote SqlDeviceRecords::SetDeviceDisabled(const std::string& serial, bool disabled) {
  int64_t changed = 0;
  std::string why;
  bool ok = Write(
      [&](Connection& db, std::string* why) {
        if (!db.Run("UPDATE devices SET disabled = ? WHERE serial = ?", {disabled, serial}, nullptr, &changed, why)) {
          return false;
        }
        return !disabled || (db.Run("DELETE FROM sessions WHERE serial = ?", {serial}, nullptr, nullptr, why) &&
                             NotifyDeviceChange(db, serial, why));
      },
      &why);
  if (ok && disabled) BumpGeneration();
  return Outcome(ok, changed, why);
}

// The listener starts with the first question, so commands that never ask hold no connection for it.
std::optional<uint64_t> SqlDeviceRecords::ChangeGeneration() { return db_.ChangeGeneration(); }

// Only a registered serial gets a row, so refusals of made-up serials cost no storage.
Wrote SqlDeviceRecords::RecordLoginSeen(const std::string& serial, int64_t nowMs) {
  return Change(
      "INSERT INTO device_activity (serial, first_seen_ms, last_seen_ms)"
      " SELECT serial, ?, ? FROM devices WHERE serial = ?"
      " ON CONFLICT (serial) DO UPDATE SET" +
          std::string(kFirstSeenKept) +
          ", last_seen_ms = excluded.last_seen_ms,"
          " refused_since_login = 0",
      {nowMs, nowMs, serial});
}

Wrote SqlDeviceRecords::RecordLoginRefused(const std::string& serial, int64_t nowMs) {
  return Change(
      "INSERT INTO device_activity (serial, last_refused_ms, refused_since_login)"
      " SELECT serial, ?, 1 FROM devices WHERE serial = ?"
      " ON CONFLICT (serial) DO UPDATE SET last_refused_ms = excluded.last_refused_ms,"
      " refused_since_login = device_activity.refused_since_login + 1",
      {nowMs, serial});
}

Found<std::vector<DeviceInventoryRow>> SqlDeviceRecords::ListDeviceInventory(const InventoryFilter& filter) {
  std::string sql = std::string(kInventorySelect) + " WHERE lower(d.serial) LIKE ? ESCAPE '\\' ORDER BY d.serial";
  if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
  if (filter.offset > 0)
    sql += (filter.limit > 0 ? "" : kNoLimit) + std::string(" OFFSET ") + std::to_string(filter.offset);
  return Inventory(sql, {ContainsPattern(filter.serialContains)});
}

Found<size_t> SqlDeviceRecords::CountDeviceInventory(const std::string& serialContains) {
  std::vector<Row> rows;
  std::string why;
  if (!Read("SELECT COUNT(*) FROM devices WHERE lower(serial) LIKE ? ESCAPE '\\'", {ContainsPattern(serialContains)},
            &rows, &why)) {
    return Found<size_t>::Failure(why);
  }
  return Found<size_t>::Of(rows.empty() ? 0 : static_cast<size_t>(Int(rows[0][0])));
}

Found<DeviceInventoryRow> SqlDeviceRecords::FindDeviceInventory(const std::string& serial) {
  Found<std::vector<DeviceInventoryRow>> rows =
      Inventory(std::string(kInventorySelect) + " WHERE d.serial = ?", {serial});
  if (rows.failed()) return Found<DeviceInventoryRow>::Failure(rows.error());
  if (rows->empty()) return Found<DeviceInventoryRow>::Missing();
  return Found<DeviceInventoryRow>::Of((*rows)[0]);
}

// A LIKE pattern matching serials that contain `part`, whatever its case.
std::string SqlDeviceRecords::ContainsPattern(const std::string& part) {
  std::string pattern = "%";
  for (char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return pattern + "%";
}

Found<std::vector<DeviceInventoryRow>> SqlDeviceRecords::Inventory(const std::string& sql,
                                                                   const std::vector<Param>& params) {
  std::vector<Row> rows;
  std::vector<DeviceInventoryRow> devices;
  std::string why;
  if (!Read(sql, params, &rows, &why)) return Found<std::vector<DeviceInventoryRow>>::Failure(why);
  for (const Row& row : rows) {
    DeviceInventoryRow d;
    d.serial = *row[0];
    d.disabled = Int(row[1]) != 0;
    d.createdMs = Int(row[2]);
    d.firstSeenMs = Int(row[3]);
    d.lastSeenMs = Int(row[4]);
    d.lastReleaseId = Int(row[5]);
    d.lastRunStartedMs = Int(row[6]);
    d.lastRunFiles = static_cast<uint32_t>(Int(row[7]));
    d.lastRunClosed = Int(row[8]) != 0;
    d.lastRefusedMs = Int(row[9]);
    d.refusedSinceLastLogin = static_cast<uint32_t>(Int(row[10]));
    d.logFiles = static_cast<uint32_t>(Int(row[11]));
    d.logBytes = static_cast<uint64_t>(Int(row[12]));
    d.group = row[13].value_or("");
    d.pinnedRelease = Int(row[14]);
    d.lastOutcome = row[15].value_or("");
    d.lastOutcomeIndex = row[16] ? Int(row[16]) : -1;
    d.lastOutcomeReason = row[17].value_or("");
    devices.push_back(std::move(d));
  }
  return Found<std::vector<DeviceInventoryRow>>::Of(std::move(devices));
}

// `replace`: an existing device takes the new hash and is enabled; otherwise it is kept.
bool SqlDeviceRecords::InsertDevices(Connection& db, const std::vector<DeviceRow>& devices, bool replace,
                                     std::string* why) {
  return sql::InsertRows(
      db, "INSERT INTO devices (serial, password_hash, disabled, created_ms)", 4, devices.size(),
      [&](size_t i, std::vector<Param>* params) {
        params->insert(params->end(),
                       {devices[i].serial, devices[i].passwordHash, devices[i].disabled, devices[i].createdMs});
      },
      replace ? " ON CONFLICT (serial) DO UPDATE SET password_hash = excluded.password_hash,"
                " disabled = excluded.disabled"
              : " ON CONFLICT (serial) DO NOTHING",
      nullptr, why);
}

}  // namespace qrv::server
