#include "admin/console.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/form.h"
#include "cli/inventory_command.h"
#include "common/hex.h"
#include "common/log.h"
#include "content/log_store.h"
#include "common/names.h"
#include "cli/release_commands.h"
#include "fleet/releases.h"
#include "fleet/sessions.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr char kStyle[] =
    R"(:root{--ink:#1d2430;--mute:#5b6575;--line:#d9dee6;--bg:#f5f7fa;--accent:#1f5fbf;--warn:#a33b1f}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--bg)}
header{display:flex;align-items:center;gap:24px;padding:12px 32px;background:#1d2430;color:#fff}
header strong{font-size:16px;letter-spacing:.02em}
header nav{display:flex;gap:4px;flex:1}
header nav a{color:#c9d3e3;text-decoration:none;padding:6px 12px;border-radius:6px}
header nav a.on,header nav a:hover{background:#34405a;color:#fff}
header form{margin:0}
header button{background:transparent;color:#c9d3e3;border:1px solid #4a5670}
main{max-width:1100px;margin:28px auto;padding:0 32px}
h1{font-size:22px;margin:0 0 16px}
h2{font-size:17px;margin:28px 0 10px}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid var(--line);border-radius:8px;overflow:hidden}
th,td{text-align:left;padding:9px 14px;border-bottom:1px solid var(--line);vertical-align:middle}
th{background:#eef1f6;font-weight:600;font-size:13px;color:var(--mute);text-transform:uppercase;letter-spacing:.03em}
tr:last-child td{border-bottom:0}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td form{margin:0;display:inline}
button{font:inherit;font-size:14px;padding:6px 14px;border-radius:6px;border:1px solid var(--accent);background:var(--accent);color:#fff;cursor:pointer}
button.quiet{background:#fff;color:var(--accent)}
button.danger{background:#fff;color:var(--warn);border-color:var(--warn)}
input{font:inherit;padding:6px 10px;border:1px solid var(--line);border-radius:6px}
.badge{display:inline-block;padding:2px 10px;border-radius:999px;font-size:13px;font-weight:600;background:#dff3e4;color:#1c6b34}
.badge.off{background:#fbe4de;color:var(--warn)}
.notice{background:#e7f0fd;border:1px solid #b8cff3;padding:10px 14px;border-radius:8px;margin-bottom:18px}
.notice.bad{background:#fbe4de;border-color:#efb7a8}
.row{display:flex;gap:10px;align-items:center;margin:14px 0}
.mute{color:var(--mute)}
.login{max-width:360px;margin:12vh auto;background:#fff;border:1px solid var(--line);border-radius:10px;padding:28px}
.login input{width:100%;margin:6px 0 16px}
.login button{width:100%}
input.short{width:5em}
a{color:var(--accent)}
.badge+form{margin-left:10px}
table.facts{width:auto;min-width:480px}
table.facts th{text-transform:none;font-size:14px;letter-spacing:0;width:200px}
)";

// Everything the pages need comes from this server; nothing else may load, run or frame them.
void PageHeaders(Reply* reply) {
  reply->headers.emplace_back("Content-Security-Policy",
                              "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                              "base-uri 'none'");
  reply->headers.emplace_back("X-Frame-Options", "DENY");
  reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
  // "no-referrer" would make the browser send "Origin: null" with the console's own forms.
  reply->headers.emplace_back("Referrer-Policy", "same-origin");
}

Reply Html(int status, std::string html) {
  Reply reply;
  reply.status = status;
  reply.text = std::move(html);
  reply.contentType = "text/html; charset=utf-8";
  PageHeaders(&reply);
  return reply;
}

Reply Redirect(const std::string& to) {
  Reply reply;
  reply.status = 303;
  reply.headers.emplace_back("Location", to);
  PageHeaders(&reply);
  return reply;
}

Reply Plain(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.text = std::move(text);
  PageHeaders(&reply);
  return reply;
}

std::string Document(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
         "content=\"width=device-width\"><title>" +
         EscapeHtml(title) + " · qrv update server</title><link rel=stylesheet href=\"/console.css\"></head><body>" +
         body + "</body></html>";
}

std::string CsrfField(const std::string& csrf) {
  return "<input type=hidden name=csrf value=\"" + EscapeHtml(csrf) + "\">";
}

// A one-button form posting `fields` (already escaped markup) to `action`.
std::string PostButton(const std::string& action, const std::string& csrf, const std::string& fields,
                       const std::string& label, const std::string& buttonClass = "") {
  return "<form method=post action=\"" + EscapeHtml(action) + "\">" + CsrfField(csrf) + fields + "<button" +
         (buttonClass.empty() ? "" : " class=\"" + buttonClass + "\"") + ">" + EscapeHtml(label) + "</button></form>";
}

std::string Hidden(const std::string& name, const std::string& value) {
  return "<input type=hidden name=\"" + EscapeHtml(name) + "\" value=\"" + EscapeHtml(value) + "\">";
}

std::string Frame(const std::string& title, const std::string& active, const std::string& csrf,
                  const std::string& content) {
  std::string nav;
  for (auto [href, label] : {std::pair<const char*, const char*>{"/releases", "Releases"}, {"/devices", "Devices"}}) {
    nav += std::string("<a href=\"") + href + "\"" + (active == href ? " class=on" : "") + ">" + label + "</a>";
  }
  return Document(title, "<header><strong>qrv update server</strong><nav>" + nav + "</nav>" +
                             PostButton("/logout", csrf, "", "Sign out") + "</header><main><h1>" + EscapeHtml(title) +
                             "</h1>" + content + "</main>");
}

std::string Bytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return {};
  }
  return ToHex(raw.data(), raw.size());
}

bool SameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<int64_t> ParseId(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

std::string LoginPage(const std::string& notice, bool bad) {
  std::string body = "<form class=login method=post action=\"/login\"><h1>qrv update server</h1>";
  if (!notice.empty()) {
    body += std::string("<div class=\"notice") + (bad ? " bad" : "") + "\">" + EscapeHtml(notice) + "</div>";
  }
  body +=
      "<label for=password>Operator password</label><input id=password name=password type=password "
      "autocomplete=current-password autofocus required><button>Sign in</button></form>";
  return Document("Sign in", body);
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseBrowserForm(std::string_view body) {
  std::string spaced(body);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return ParseForm(spaced);
}

bool LoginLimiter::Allowed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = entries_.find(address);
  if (entry == entries_.end()) {
    return true;
  }
  if (now - entry->second.since >= kWindow) {
    entries_.erase(entry);
    return true;
  }
  return entry->second.failures < kMaxFailures;
}

void LoginLimiter::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Many addresses guessing at once must not grow the table without bound.
  if (entries_.size() > 10000) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.since >= kWindow ? entries_.erase(it) : std::next(it);
    }
  }
  Entry& entry = entries_[address];
  if (entry.failures == 0 || now - entry.since >= kWindow) {
    entry = Entry{0, now};
  }
  ++entry.failures;
}

void LoginLimiter::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

Console::Console(Store& store, DeviceStore& devices, fs::path root, bool secure)
    : store_(store), devices_(devices), root_(std::move(root)), secure_(secure) {}

bool Console::CrossSite(const ConsoleRequest& request) const {
  if (!request.fetchSite.empty() && request.fetchSite != "same-origin" && request.fetchSite != "none") {
    return true;
  }
  std::string own = std::string(secure_ ? "https://" : "http://") + request.host;
  return !request.origin.empty() && request.origin != own;
}

Reply Console::Handle(const ConsoleRequest& request) {
  const std::string& path = request.path;
  bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD") {
    return Plain(405, "Method not allowed\n");
  }
  if (path == "/console.css") {
    Reply reply = Plain(200, kStyle);
    reply.contentType = "text/css; charset=utf-8";
    return reply;
  }
  bool known = path == "/" || path == "/login" || path == "/logout";
  for (std::string_view prefix : {"/releases", "/devices", "/logs/"}) {
    known = known || path.compare(0, prefix.size(), prefix) == 0;
  }
  if (!known) {
    return Plain(404, "Not found\n");
  }
  if (post && CrossSite(request)) {
    return Plain(403, "Refused: this form did not come from the console\n");
  }
  if (path == "/login") {
    return Login(request);
  }
  std::optional<Session> session;
  if (!request.token.empty()) {
    std::string hash = SessionStore::TokenHash(request.token);
    if (std::optional<std::string> csrf = store_.FindAdminSession(hash, NowMs())) {
      session = Session{hash, *csrf};
    }
  }
  if (!session) {
    return post ? Plain(403, "Refused: not signed in\n") : Redirect("/login");
  }
  if (post) {
    std::map<std::string, std::string> form = ParseBrowserForm(request.body);
    if (!SameSecret(form["csrf"], session->csrf)) {
      return Plain(403, "Refused: this form did not come from the console\n");
    }
    if (path == "/logout") return Logout(request, *session);
    if (path == "/releases/make-current") return MakeCurrent(form);
    if (path == "/releases/prune") return PrunePage(form, *session);
    if (path == "/devices/disable") return SetDisabled(form, true);
    if (path == "/devices/enable") return SetDisabled(form, false);
    return Plain(404, "Not found\n");
  }
  if (path == "/" || path == "/releases") return ReleasesPage(request, *session);
  if (path == "/devices") return DevicesPage(request, *session);
  constexpr std::string_view kDevice = "/devices/";
  constexpr std::string_view kLogs = "/logs/";
  if (path.compare(0, kDevice.size(), kDevice) == 0) return DevicePage(path.substr(kDevice.size()), *session);
  if (path.compare(0, kLogs.size(), kLogs) == 0) return DownloadLog(std::string_view(path).substr(kLogs.size()));
  return Plain(404, "Not found\n");
}

Reply Console::Login(const ConsoleRequest& request) {
  if (request.method != "POST") {
    if (!request.token.empty() && store_.FindAdminSession(SessionStore::TokenHash(request.token), NowMs())) {
      return Redirect("/releases");
    }
    return Html(200, LoginPage("", false));
  }
  auto now = LoginLimiter::Clock::now();
  if (!limiter_.Allowed(request.client, now)) {
    LogLine("console: sign-in refused from " + request.client + ": too many failed attempts");
    return Html(429, LoginPage("Too many failed attempts from your address; try again in 15 minutes.", true));
  }
  std::optional<std::string> record = store_.AdminPassword();
  if (!record) {
    return Html(403, LoginPage("No operator password is set: run qrv-update-server set-admin-password.", true));
  }
  std::string password = ParseBrowserForm(request.body)["password"];
  if (password.size() > kMaxPasswordBytes || !CheckPassword(*record, password)) {
    limiter_.Failed(request.client, now);
    LogLine("console: wrong password from " + request.client);
    return Html(403, LoginPage("Wrong password.", true));
  }
  limiter_.Succeeded(request.client);
  std::string token = RandomHex(32);
  std::string csrf = RandomHex(32);
  int64_t nowMs = NowMs();
  int64_t life = std::chrono::duration_cast<std::chrono::milliseconds>(kConsoleSessionLife).count();
  if (token.empty() || csrf.empty() ||
      !store_.CreateAdminSession(SessionStore::TokenHash(token), csrf, nowMs, nowMs + life)) {
    return Html(500, LoginPage("The session could not be stored; try again.", true));
  }
  LogLine("console: operator signed in from " + request.client);
  Reply reply = Redirect("/releases");
  reply.headers.emplace_back("Set-Cookie", std::string(kConsoleCookie) + "=" + token +
                                               "; Path=/; Max-Age=" + std::to_string(life / 1000) +
                                               "; HttpOnly; SameSite=Strict" + (secure_ ? "; Secure" : ""));
  return reply;
}

Reply Console::Logout(const ConsoleRequest& request, const Session& session) {
  store_.EndAdminSession(session.tokenHash);
  LogLine("console: operator signed out from " + request.client);
  Reply reply = Redirect("/login");
  reply.headers.emplace_back(
      "Set-Cookie",
      std::string(kConsoleCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure_ ? "; Secure" : ""));
  return reply;
}

Reply Console::ReleasesPage(const ConsoleRequest& request, const Session& session) {
  std::vector<ReleaseRow> releases = store_.ListReleases();
  std::map<int64_t, size_t> live;
  for (auto [id, count] : store_.LiveDevicesByRelease(NowMs(), kSessionIdle.count())) {
    live[id] = count;
  }
  std::map<int64_t, size_t> listed;
  for (const DeviceInventoryRow& device : store_.ListDeviceInventory({})) {
    ++listed[device.lastReleaseId];
  }
  std::string content;
  auto asked = request.query.find("current");
  if (asked != request.query.end()) {
    std::optional<int64_t> current = store_.CurrentRelease();
    if (current && std::to_string(*current) == asked->second) {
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
  if (!id || !store_.MakeCurrent(*id)) {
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
  std::vector<DeviceInventoryRow> devices = store_.ListDeviceInventory(filter);
  size_t total = store_.CountDeviceInventory(query);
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
  std::optional<DeviceInventoryRow> device = IsValidSerial(serial) ? store_.FindDeviceInventory(serial) : std::nullopt;
  if (!device) {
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
  };
  for (const auto& [label, value] : facts) {
    content += std::string("<tr><th>") + label + "</th><td>" + value + "</td></tr>";
  }
  content +=
      "</tbody></table><h2>Uploaded logs</h2><table><thead><tr><th>File</th><th class=num>Size</th>"
      "<th>Received (UTC)</th></tr></thead><tbody>";
  std::vector<LogUploadRow> uploads = store_.LogUploads(serial);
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
  if (!devices_.SetDisabled(serial, disabled)) {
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
  if (!store_.FindLogUpload(serial, relative)) {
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
