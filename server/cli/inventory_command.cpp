#include "cli/inventory_command.h"

#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "cli/release_commands.h"
#include "fleet/releases.h"

namespace qrv::server {

namespace {

std::string TableTime(int64_t ms) { return ms == 0 ? "-" : UtcTime(ms); }

std::string JsonTime(int64_t ms) { return ms == 0 ? "null" : std::to_string(ms); }

// null until the run said how it ended; a failure carries its file index and reason.
std::string OutcomeJson(const DeviceInventoryRow& d) {
  if (d.lastOutcome.empty()) return "null";
  std::string out = "{\"kind\":" + JsonString(d.lastOutcome);
  if (d.lastOutcome == "failed") {
    out += ",\"index\":" + std::to_string(d.lastOutcomeIndex) + ",\"reason\":" + JsonString(d.lastOutcomeReason);
  }
  return out + "}";
}

}  // namespace

std::string InventoryText(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-8s %-19s %-19s %7s %-19s %5s %-10s %-10s %7s %5s %12s %-12s %6s\n",
                "SERIAL", "STATE", "FIRST SEEN (UTC)", "LAST SEEN (UTC)", "RELEASE", "LAST RUN (UTC)", "FILES", "RUN",
                "OUTCOME", "REFUSED", "LOGS", "LOG BYTES", "GROUP", "PIN");
  out += line;
  const std::vector<LogUploadRow> none;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceInventoryRow& d = devices[i];
    std::string release = d.lastReleaseId ? std::to_string(d.lastReleaseId) : "-";
    std::string pin = d.pinnedRelease ? std::to_string(d.pinnedRelease) : "-";
    std::snprintf(line, sizeof line, "%-20s %-8s %-19s %-19s %7s %-19s %5u %-10s %-10s %7u %5u %12llu %-12s %6s\n",
                  d.serial.c_str(), d.disabled ? "disabled" : "enabled", TableTime(d.firstSeenMs).c_str(),
                  TableTime(d.lastSeenMs).c_str(), release.c_str(), TableTime(d.lastRunStartedMs).c_str(),
                  d.lastRunFiles, RunState(d, nowMs), d.lastOutcome.empty() ? "-" : d.lastOutcome.c_str(),
                  d.refusedSinceLastLogin, d.logFiles, static_cast<unsigned long long>(d.logBytes),
                  d.group.empty() ? "-" : d.group.c_str(), pin.c_str());
    out += line;
    if (d.lastOutcome == "failed") {
      out += "    last run failed at file " + std::to_string(d.lastOutcomeIndex) + ", reason " +
             EscapeControlBytes(d.lastOutcomeReason) + "\n";
    }
    if (d.refusedSinceLastLogin > 0) {
      out += "    last login refused " + TableTime(d.lastRefusedMs) + "\n";
    }
    for (const LogUploadRow& log : i < logs.size() ? logs[i] : none) {
      std::snprintf(line, sizeof line, "    log %-19s %12llu  ", TableTime(log.receivedMs).c_str(),
                    static_cast<unsigned long long>(log.bytes));
      out += line + EscapeControlBytes(log.path);
      if (!log.name.empty() && log.name != log.path) out += "  (sent as " + EscapeControlBytes(log.name) + ")";
      out += "\n";
    }
  }
  return out;
}

std::string InventoryJson(const std::vector<DeviceInventoryRow>& devices,
                          const std::vector<std::vector<LogUploadRow>>& logs, int64_t nowMs) {
  std::string out = "[";
  const std::vector<LogUploadRow> none;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceInventoryRow& d = devices[i];
    out += i ? ",\n " : "\n ";
    out += "{\"serial\":" + JsonString(d.serial) + ",\"disabled\":" + (d.disabled ? "true" : "false") +
           ",\"created_ms\":" + std::to_string(d.createdMs) + ",\"first_seen_ms\":" + JsonTime(d.firstSeenMs) +
           ",\"last_seen_ms\":" + JsonTime(d.lastSeenMs) +
           ",\"last_release\":" + (d.lastReleaseId ? std::to_string(d.lastReleaseId) : "null") +
           ",\"last_run\":{\"started_ms\":" + JsonTime(d.lastRunStartedMs) +
           ",\"files\":" + std::to_string(d.lastRunFiles) + ",\"closed\":" + (d.lastRunClosed ? "true" : "false") +
           ",\"state\":\"" + RunState(d, nowMs) + "\",\"outcome\":" + OutcomeJson(d) + "}" +
           ",\"group\":" + (d.group.empty() ? "null" : JsonString(d.group)) +
           ",\"pinned_release\":" + (d.pinnedRelease ? std::to_string(d.pinnedRelease) : "null") +
           ",\"refused_logins\":{\"since_last_login\":" + std::to_string(d.refusedSinceLastLogin) +
           ",\"last_ms\":" + JsonTime(d.lastRefusedMs) + "}" + ",\"log_files\":" + std::to_string(d.logFiles) +
           ",\"log_bytes\":" + std::to_string(d.logBytes) + ",\"logs\":[";
    const std::vector<LogUploadRow>& mine = i < logs.size() ? logs[i] : none;
    for (size_t j = 0; j < mine.size(); ++j) {
      const LogUploadRow& log = mine[j];
      out += std::string(j ? "," : "") + "{\"path\":" + JsonString(log.path) +
             ",\"name\":" + JsonString(log.name.empty() ? log.path : log.name) +
             ",\"bytes\":" + std::to_string(log.bytes) + ",\"received_ms\":" + std::to_string(log.receivedMs) + "}";
    }
    out += "]}";
  }
  return out + (devices.empty() ? "]\n" : "\n]\n");
}

std::optional<int> RunInventoryCommand(const std::string& command, const std::string& root, const std::string& database,
                                       const std::vector<std::string>& rest) {
  if (command != "devices") {
    return std::nullopt;
  }
  std::string format = "text";
  InventoryFilter filter;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--format" && i + 1 < rest.size()) {
      format = rest[++i];
    } else if (filter.serialContains.empty() && rest[i].rfind("--", 0) != 0) {
      filter.serialContains = rest[i];
    } else {
      std::fprintf(stderr, "qrv-update-server: devices takes [--format text|json] [SERIAL-PART]\n");
      return 2;
    }
  }
  if (format != "text" && format != "json") {
    std::fprintf(stderr, "qrv-update-server: --format is text or json\n");
    return 2;
  }
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) {
    return 1;
  }
  Found<std::vector<DeviceInventoryRow>> listed = store->ListDeviceInventory(filter);
  if (listed.failed()) {
    std::fprintf(stderr, "qrv-update-server: cannot read the devices: %s\n", listed.error().c_str());
    return 1;
  }
  const std::vector<DeviceInventoryRow>& devices = *listed;
  std::vector<std::vector<LogUploadRow>> logs(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].logFiles == 0) continue;
    Found<std::vector<LogUploadRow>> uploads = store->LogUploads(devices[i].serial);
    if (uploads.failed()) {
      std::fprintf(stderr, "qrv-update-server: cannot read the logs of %s: %s\n", devices[i].serial.c_str(),
                   uploads.error().c_str());
      return 1;
    }
    logs[i] = *uploads;
  }
  int64_t now = NowMs();
  std::string out = format == "json" ? InventoryJson(devices, logs, now) : InventoryText(devices, logs, now);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace qrv::server
