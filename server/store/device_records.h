// The store's devices: each one's password record and state, and what the operator sees of its
// activity (logins, runs, refusals).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/found.h"

namespace qrv::server {

struct DeviceRow {
  std::string serial;
  std::string passwordHash;  // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
  bool disabled = false;
  int64_t createdMs = 0;  // Unix time in milliseconds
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
  std::string group;          // "" for none
  int64_t pinnedRelease = 0;  // 0: not pinned
  // How the last run said it ended: "" when it has not (yet), else as RunOutcome has it.
  std::string lastOutcome;
  int64_t lastOutcomeIndex = -1;
  std::string lastOutcomeReason;
};

struct InventoryFilter {
  // Case-insensitive part of the serial; "" matches every device.
  std::string serialContains;
  size_t limit = 0;  // 0: no limit
  size_t offset = 0;
};

// Every read says found, missing or failed, and every write whether it took: a database that does
// not answer never passes for an unknown device.
class DeviceRecords {
 public:
  virtual ~DeviceRecords() = default;

  // Put adds or replaces (and enables); PutDevices does it for many in one transaction.
  virtual bool PutDevice(const DeviceRow& device, std::string* error) = 0;
  virtual bool PutDevices(const std::vector<DeviceRow>& devices, std::string* error) = 0;
  virtual Found<DeviceRow> FindDevice(const std::string& serial) = 0;
  // Both end the device's sessions at once; nothing when the device is unknown.
  virtual Wrote RemoveDevice(const std::string& serial) = 0;
  virtual Wrote SetDeviceDisabled(const std::string& serial, bool disabled) = 0;

  // A number that moves whenever a device is disabled or removed, by any instance, so answers
  // remembered under an older number are stale. None when the store cannot tell without a query
  // (then nothing may be remembered).
  virtual std::optional<uint64_t> ChangeGeneration() { return std::nullopt; }

  // Logins with no run: accepted but offered the client instead of a list, or refused. A refusal
  // of an unknown serial writes nothing.
  virtual Wrote RecordLoginSeen(const std::string& serial, int64_t nowMs) = 0;
  virtual Wrote RecordLoginRefused(const std::string& serial, int64_t nowMs) = 0;

  // Devices by serial, with their activity; `filter` picks and pages.
  virtual Found<std::vector<DeviceInventoryRow>> ListDeviceInventory(const InventoryFilter& filter) = 0;
  virtual Found<size_t> CountDeviceInventory(const std::string& serialContains) = 0;
  virtual Found<DeviceInventoryRow> FindDeviceInventory(const std::string& serial) = 0;
};

}  // namespace qrv::server
