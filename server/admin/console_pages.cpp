// The console's pages of releases and devices, and what their forms change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admin/console.h"
#include "admin/console_html.h"
#include "common/form.h"
#include "common/log.h"
#include "common/names.h"
#include "common/utc_time.h"
#include "content/log_store.h"
#include "fleet/releases.h"
#include "fleet/run_state.h"
#include "fleet/sessions.h"

namespace qrv::server {

namespace fs = std::filesystem;

Reply Console::ReleasesPage(const ConsoleRequest& request, const Session& session) {
  Found<std::vector<ReleaseRow>> found = store_.ListReleases();
  Found<std::vector<std::pair<int64_t, size_t>>> updating = store_.LiveDevicesByRelease(NowMs(), kSessionIdle.count());
  Found<std::vector<DeviceInventoryRow>> inventory = store_.ListDeviceInventory({});
  Found<int64_t> current = store_.CurrentRelease();
  for (const std::string* failure : {&found.error(), &updating.error(), &inventory.error(), &current.error()}) {
    if (!failure->empty()) return StoreFailed(*failure);
  }
  const std::vector<ReleaseRow>& releases = *found;
  std::map<int64_t, size_t> live;
  for (auto [id, count] : *updating) {
    live[id] = count;
  }
  std::map<int64_t, size_t> listed;
  for (const DeviceInventoryRow& device : *inventory) {
    ++listed[device.lastReleaseId];
  }
  std::string content;
  auto asked = request.query.find("current");
  if (asked != request.query.end()) {
    if (current.ok() && std::to_string(*current) == asked->second) {
      content += "<div class=notice>Release " + std::to_string(*current) +
                 " is current: new logins get it; devices mid-update finish on the release they started.</div>";
    }
  }
  content +=
      "<table><thead><tr><th>Release</th><th>Published (UTC)</th><th class=num>Files</th><th class=num>Size</th>"
      "<th class=num>Devices on it</th><th class=num>Updating now</th><th></th></tr></thead><tbody>";
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    std::string id = std::to_string(it->id);
    content += "<tr id=\"release-" + id + "\"><td>" + id + "</td><td>" + EscapeHtml(UtcTime(it->createdMs)) +
               "</td><td class=num>" + std::to_string(it->files) + "</td><td class=num>" + Bytes(it->bytes) +
               "</td><td class=num>" + std::to_string(listed[it->id]) + "</td><td class=num>" +
               std::to_string(live[it->id]) + "</td><td>" +
               (it->current ? "<span class=badge>current</span>"
                            : PostButton("/releases/make-current", session.csrf, Hidden("release", id), "Make current",
                                         "quiet")) +
               "</td></tr>";
  }
  if (releases.empty()) {
    content += "<tr><td colspan=7 class=mute>No release yet: publish one with qrv-update-server publish.</td></tr>";
  }
  content += "</tbody></table><h2>Prune</h2><form method=post action=\"/releases/prune\" class=row>" +
             CsrfField(session.csrf) +
             "<label for=keep>Keep the newest</label><input id=keep name=keep type=number min=1 value=3 "
             "class=short><span>releases</span><button class=danger>Prune</button></form>"
             "<p class=mute>The current release and any release a device is updating from are always kept, and so are "
             "contents published within the last hour.</p>";
  return Html(200, Frame("Releases", "/releases", session.csrf, content));
}

Reply Console::MakeCurrent(const std::map<std::string, std::string>& form) {
  auto field = form.find("release");
  std::optional<int64_t> id = field == form.end() ? std::nullopt : ParseId(field->second);
  Wrote made = id ? store_.MakeCurrent(*id) : Wrote::Nothing();
  if (made.failed()) {
    return StoreFailed(made.error());
  }
  if (!made.took()) {
    return Plain(404, "No such release\n");
  }
  LogLine("console: release " + std::to_string(*id) + " made current");
  return Redirect("/releases?current=" + std::to_string(*id));
}

Reply Console::PrunePage(const std::map<std::string, std::string>& form, const Session& session) {
  auto field = form.find("keep");
  std::optional<int64_t> keep = field == form.end() ? std::nullopt : ParseId(field->second);
  if (!keep || *keep < 1) {
    return Plain(400, "Keep wants a number of at least 1\n");
  }
  PruneReport report = Prune(store_, root_, static_cast<size_t>(*keep));
  auto list = [](const std::vector<int64_t>& ids) {
    std::string text;
    for (int64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text.empty() ? std::string("none") : text;
  };
  std::string content = std::string("<div class=\"notice") + (report.error.empty() ? "" : " bad") + "\">";
  content += "Removed releases: " + list(report.removed) +
             ".<br>Kept for devices updating from them: " + list(report.keptForSessions) + ".<br>Removed " +
             std::to_string(report.objectsRemoved) + " stored files (" + Bytes(report.objectBytesRemoved) + "); " +
             std::to_string(report.objectsTooYoung) + " unnamed files are younger than an hour and stay.";
  if (!report.error.empty()) {
    content += "<br>Stopped: " + EscapeHtml(report.error);
  }
  content += "</div><p><a href=\"/releases\">Back to the releases</a></p>";
  LogLine("console: pruned to " + std::to_string(*keep) + " releases, " + std::to_string(report.removed.size()) +
          " removed");
  return Html(report.error.empty() ? 200 : 500, Frame("Prune", "/releases", session.csrf, content));
}

namespace {

std::string When(int64_t ms) { return ms == 0 ? "never" : UtcTime(ms); }

// What went wrong lately: refused logins since the last good one, and a run that never reached its
// closing request (one younger than the session limit may still be going on).
std::string Failures(const DeviceInventoryRow& device, int64_t nowMs) {
  std::string text;
  if (device.refusedSinceLastLogin > 0) {
    text += std::to_string(device.refusedSinceLastLogin) + " refused login" +
            (device.refusedSinceLastLogin == 1 ? "" : "s") + " (last " + UtcTime(device.lastRefusedMs) + ")";
  }
  if (std::string_view(RunState(device, nowMs)) == "unfinished") {
    text += std::string(text.empty() ? "" : "; ") + "last run never finished";
  }
  return text;
}

// How the last run said it ended, a failure with the file and the reason it gave.
std::string Outcome(const DeviceInventoryRow& device) {
  if (device.lastOutcome.empty()) return "not reported";
  if (device.lastOutcome != "failed") return device.lastOutcome;
  return "failed at file " + std::to_string(device.lastOutcomeIndex) + ", reason " + device.lastOutcomeReason;
}

std::string LastRun(const DeviceInventoryRow& device, int64_t nowMs) {
  std::string_view state = RunState(device, nowMs);
  if (state == "none") {
    return "none";
  }
  return UtcTime(device.lastRunStartedMs) + ", " + std::to_string(device.lastRunFiles) + " file" +
         (device.lastRunFiles == 1 ? "" : "s") +
         (state == "closed" ? ", finished"
          : state == "open" ? ", may still be going on"
                            : ", never finished");
}

std::string DeviceToggle(const DeviceInventoryRow& device, const std::string& csrf) {
  return PostButton(device.disabled ? "/devices/enable" : "/devices/disable", csrf, Hidden("serial", device.serial),
                    device.disabled ? "Enable" : "Disable", device.disabled ? "quiet" : "danger");
}

std::string StateBadge(bool disabled) {
  return disabled ? "<span class=\"badge off\">disabled</span>" : "<span class=badge>enabled</span>";
}

}  // namespace

Reply Console::DevicesPage(const ConsoleRequest& request, const Session& session) {
  constexpr size_t kPageRows = 200;
  auto asked = request.query.find("serial");
  std::string query = asked == request.query.end() ? "" : asked->second;
  std::string content =
      "<form method=get action=\"/devices\" class=row><label for=serial>Serial</label>"
      "<input id=serial name=serial value=\"" +
      EscapeHtml(query) + "\" placeholder=\"part of a serial\" autofocus><button>Find</button></form>";
  InventoryFilter filter;
  filter.serialContains = query;
  filter.limit = kPageRows;
  Found<std::vector<DeviceInventoryRow>> listed = store_.ListDeviceInventory(filter);
  Found<size_t> counted = store_.CountDeviceInventory(query);
  if (listed.failed() || counted.failed()) {
    return StoreFailed(listed.failed() ? listed.error() : counted.error());
  }
  const std::vector<DeviceInventoryRow>& devices = *listed;
  size_t total = *counted;
  int64_t now = NowMs();
  content += "<p class=mute>" + std::to_string(total) + " device" + (total == 1 ? "" : "s") +
             (query.empty() ? "" : " matching &ldquo;" + EscapeHtml(query) + "&rdquo;") +
             (total > devices.size() ? ", the first " + std::to_string(devices.size()) + " shown" : "") + ".</p>";
  content +=
      "<table><thead><tr><th>Serial</th><th>State</th><th>Last seen (UTC)</th><th class=num>Release</th>"
      "<th>Failures</th><th class=num>Logs</th><th></th></tr></thead><tbody>";
  for (const DeviceInventoryRow& device : devices) {
    std::string serial = EscapeHtml(device.serial);
    content += "<tr id=\"device-" + serial + "\"><td><a href=\"/devices/" + PercentEncodePathSegment(device.serial) +
               "\">" + serial + "</a></td><td>" + StateBadge(device.disabled) + "</td><td>" + When(device.lastSeenMs) +
               "</td><td class=num>" + (device.lastReleaseId ? std::to_string(device.lastReleaseId) : "&ndash;") +
               "</td><td>" + EscapeHtml(Failures(device, now)) + "</td><td class=num>" +
               std::to_string(device.logFiles) + "</td><td>" + DeviceToggle(device, session.csrf) + "</td></tr>";
  }
  if (devices.empty()) {
    content += "<tr><td colspan=7 class=mute>No device found.</td></tr>";
  }
  content += "</tbody></table>";
  return Html(200, Frame("Devices", "/devices", session.csrf, content));
}

Reply Console::DevicePage(const std::string& serial, const Session& session) {
  Found<DeviceInventoryRow> device =
      IsValidSerial(serial) ? store_.FindDeviceInventory(serial) : Found<DeviceInventoryRow>::Missing();
  Found<std::vector<LogUploadRow>> uploaded =
      device.ok() ? store_.LogUploads(serial) : Found<std::vector<LogUploadRow>>::Missing();
  if (device.failed() || uploaded.failed()) {
    return StoreFailed(device.failed() ? device.error() : uploaded.error());
  }
  if (device.missing()) {
    return Html(404, Frame("No such device", "/devices", session.csrf, ""));
  }
  int64_t now = NowMs();
  std::string failures = Failures(*device, now);
  std::string content = "<table class=facts><tbody>";
  const std::pair<const char*, std::string> facts[] = {
      {"State", StateBadge(device->disabled) + " " + DeviceToggle(*device, session.csrf)},
      {"Registered", EscapeHtml(When(device->createdMs))},
      {"First seen", EscapeHtml(When(device->firstSeenMs))},
      {"Last seen", EscapeHtml(When(device->lastSeenMs))},
      {"Release last listed", device->lastReleaseId ? std::to_string(device->lastReleaseId) : "none"},
      {"Last run", EscapeHtml(LastRun(*device, now))},
      {"Failures", failures.empty() ? "none" : EscapeHtml(failures)},
      {"Last outcome", EscapeHtml(Outcome(*device))},
      {"Group", device->group.empty() ? "none" : EscapeHtml(device->group)},
      {"Pinned to", device->pinnedRelease ? "release " + std::to_string(device->pinnedRelease) : "not pinned"},
  };
  for (const auto& [label, value] : facts) {
    content += std::string("<tr><th>") + label + "</th><td>" + value + "</td></tr>";
  }
  content +=
      "</tbody></table><h2>Uploaded logs</h2><table><thead><tr><th>File</th><th class=num>Size</th>"
      "<th>Received (UTC)</th></tr></thead><tbody>";
  const std::vector<LogUploadRow>& uploads = *uploaded;
  for (auto upload = uploads.rbegin(); upload != uploads.rend(); ++upload) {
    std::string href = "/logs/" + PercentEncodePathSegment(serial);
    std::string_view rest = upload->path;
    while (true) {
      size_t slash = rest.find('/');
      href += "/" + PercentEncodePathSegment(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // The name the device sent; the stored path differs when that name was taken already.
    const std::string& shown = upload->name.empty() ? upload->path : upload->name;
    content += "<tr><td><a href=\"" + EscapeHtml(href) + "\" download>" + EscapeHtml(shown) + "</a>" +
               (shown == upload->path ? "" : " <span class=mute>(kept as " + EscapeHtml(upload->path) + ")</span>") +
               "</td><td class=num>" + Bytes(upload->bytes) + "</td><td>" + EscapeHtml(UtcTime(upload->receivedMs)) +
               "</td></tr>";
  }
  if (uploads.empty()) {
    content += "<tr><td colspan=3 class=mute>No log uploaded.</td></tr>";
  }
  content += "</tbody></table>";
  return Html(200, Frame("Device " + serial, "/devices", session.csrf, content));
}

Reply Console::SetDisabled(const std::map<std::string, std::string>& form, bool disabled) {
  auto field = form.find("serial");
  std::string serial = field == form.end() ? "" : field->second;
  Wrote set = devices_.SetDisabled(serial, disabled);
  if (set.failed()) {
    return StoreFailed(set.error());
  }
  if (!set.took()) {
    return Plain(404, "No such device\n");
  }
  LogLine("console: device " + serial + (disabled ? " disabled" : " enabled"));
  return Redirect("/devices?serial=" + PercentEncodePathSegment(serial));
}

// Only a file the store lists as uploaded, by a path of checked names, opened without links.
Reply Console::DownloadLog(std::string_view rest) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t slash = rest.find('/', from);
    parts.emplace_back(rest.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() < 2 || !IsValidSerial(parts[0]) ||
      !std::all_of(parts.begin() + 1, parts.end(), [](const std::string& p) { return IsSafeComponent(p); })) {
    return Plain(404, "Not found\n");
  }
  std::string serial = parts[0];
  std::vector<std::string> components(parts.begin() + 1, parts.end());
  std::string relative;
  for (const std::string& c : components) relative += (relative.empty() ? "" : "/") + c;
  Found<LogUploadRow> indexed = store_.FindLogUpload(serial, relative);
  if (indexed.failed()) {
    return StoreFailed(indexed.error());
  }
  if (indexed.missing()) {
    return Plain(404, "Not found\n");
  }
  int fd = OpenStoredLog(root_, serial, relative);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return Plain(404, "Not found\n");
  }
  std::string plain = serial + "-" + components.back();
  for (char& c : plain) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  Reply reply;
  reply.fileFd = fd;
  reply.fileSize = static_cast<uint64_t>(info.st_size);
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" +
                                                        PercentEncodePathSegment(serial + "-" + components.back()));
  PageHeaders(&reply);
  return reply;
}

}  // namespace qrv::server
