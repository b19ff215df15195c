// The logins and what they open: the file list or the client update, the manual's address and the
// run's report; which script a request names, and the housekeeping between requests.
#include "device_api/handlers.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "common/form.h"
#include "common/log.h"
#include "common/names.h"
#include "fleet/releases.h"
#include "fleet/rollouts.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxUrlBytes = 499;  // the updater's URL buffer holds 500 bytes with the NUL
constexpr char kClientFile[] = "qrv-i.exe";
constexpr int64_t kFlushEveryMs = 5 * 1000;
constexpr int64_t kExpireEveryMs = 10 * 60 * 1000;
// Rollouts advance and halt within seconds of the reports that decide them, without a query per report.
constexpr int64_t kEvaluateEveryMs = 2 * 1000;

// A Host header fit to be copied into a URL: host name or address characters and a port.
bool IsUsableHost(const std::string& host) {
  if (host.empty() || host.size() > 255) {
    return false;
  }
  for (char c : host) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<long> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

Route FindRoute(std::string_view method, std::string_view url, std::string* name) {
  bool post = method == "POST";
  if (post && url == "/script/update.php") return Route::kUpdate;
  if (post && url == "/script/get.php") return Route::kGet;
  if (post && url == "/script/logsetdir.php") return Route::kLogSetDir;
  if (post && url == "/script/logupload.php") return Route::kLogUpload;
  if (post && url == "/script/manual.php") return Route::kManual;
  if (post && url == "/script/report.php") return Route::kReport;
  if (method != "GET" && method != "HEAD") {
    return Route::kNone;
  }
  for (auto [prefix, route] : {std::pair<std::string_view, Route>{"/client/", Route::kClient},
                               std::pair<std::string_view, Route>{"/manuals/", Route::kManuals}}) {
    if (url.substr(0, prefix.size()) == prefix) {
      *name = std::string(url.substr(prefix.size()));
      return route;
    }
  }
  return Route::kNone;
}

Handlers::Handlers(DeviceApiOptions options, Store& store, DeviceStore& devices, SessionStore& sessions,
                   ReleaseCache& releases, ObjectStore& objects, Metrics& metrics)
    : options(std::move(options)),
      store(store),
      devices(devices),
      sessions(sessions),
      releases(releases),
      objects(objects),
      metrics_(metrics),
      throttle_(this->options.loginBudget) {}

// The scheme the client used: ours, unless a front that ended the client's TLS says which one
// the client spoke. The header only ever changes what this same client is told.
std::string Handlers::Scheme(const Request& request) const {
  std::string forwarded = request.forwardedProto;
  if (EqualsNoCase(forwarded, "https")) {
    return "https://";
  }
  if (EqualsNoCase(forwarded, "http")) {
    return "http://";
  }
  return options.tls ? "https://" : "http://";
}

std::string Handlers::BaseUrl(const Request& request) const {
  std::string host = request.host;
  if (IsUsableHost(host)) {
    return Scheme(request) + host;
  }
  std::string bound = options.host;
  if (bound == "0.0.0.0" || bound.empty()) {
    bound = "127.0.0.1";
  }
  return Scheme(request) + bound + ":" + std::to_string(options.port);
}

Reply Handlers::Unavailable(const Request& request, Failure failure, const std::string& cause) {
  const char* reason = failure == Failure::kDatabase ? "database" : "storage";
  request.notes.failure = reason;
  std::string who = request.notes.serial.empty() ? "" : " (device " + request.notes.serial + ")";
  LogLine(std::string("unavailable") + who + ": the " + (failure == Failure::kDatabase ? "database" : "shared folder") +
          " failed: " + cause);
  // Neither a login refusal nor anything the updater could take for a list or a file.
  return RetryLater(TextReply(503, "Error: temporarily unavailable"));
}

void Handlers::Note(const Wrote& wrote, const std::string& what) {
  if (wrote.failed()) {
    LogLine(what + " not recorded: the database failed: " + wrote.error());
  }
}

// manuals/<serial>.pdf when present; otherwise the first PDF by name that is not some other
// device's own manual. Missing when there is none.
Found<std::string> Handlers::ChooseManual(const std::string& serial) const {
  fs::path folder = options.root / "manuals";
  std::error_code ec;
  if (fs::is_regular_file(folder / (serial + ".pdf"), ec)) {
    return Found<std::string>::Of(serial + ".pdf");
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 5 || name.substr(name.size() - 4) != ".pdf") {
      continue;
    }
    if (!it->is_regular_file(ec)) {
      continue;
    }
    Found<bool> someonesOwn = devices.Exists(name.substr(0, name.size() - 4));
    if (someonesOwn.failed()) {
      return Found<std::string>::Failure(someonesOwn.error());
    }
    if (!*someonesOwn) {
      names.push_back(name);
    }
  }
  if (names.empty()) {
    return Found<std::string>::Missing();
  }
  return Found<std::string>::Of(*std::min_element(names.begin(), names.end()));
}

Reply Handlers::DeviceForm(const Request& request, std::map<std::string, std::string>* form) {
  *form = ParseForm(request.body);
  const std::string& serial = (*form)["serial"];
  if (IsValidSerial(serial)) {
    request.notes.serial = serial;
  }
  // An address that has spent its refusals is not heard at all, right password or wrong, so
  // that what it is told says nothing of the password.
  int64_t now = NowMs();
  if (int64_t waitMs = throttle_.WaitMs(request.client, now); waitMs > 0) {
    request.notes.login = "throttled";
    return RetryLater(TextReply(503, "Error: too many refused logins from this address, try again later"),
                      (waitMs + 999) / 1000);
  }
  std::string why;
  LoginCheck login = devices.Check(serial, (*form)["pwd"], &why);
  if (login == LoginCheck::kUnavailable) {
    return Unavailable(request, Failure::kDatabase, why);
  }
  request.notes.login = login == LoginCheck::kAccepted ? "ok" : "refused";
  if (login == LoginCheck::kRefused) {
    // Only a refusal the store is sure of spends the address's budget.
    throttle_.Refused(request.client, now);
    if (IsValidSerial(serial)) {
      Note(store.RecordLoginRefused(serial, now), "refused login of " + serial);
    }
    return TextReply(403, "Invalid serial number or password");
  }
  return TextReply(0, "");
}

Reply Handlers::OnUpdate(const Request& request) {
  std::map<std::string, std::string> form;
  if (Reply refused = DeviceForm(request, &form); refused.status != 0) {
    return refused;
  }
  const std::string& serial = form["serial"];
  std::ifstream versionFile(options.root / "client" / "version", std::ios::binary);
  std::string versionText;
  std::getline(versionFile, versionText);
  std::optional<long> newest = ParseNumber(versionText);
  std::optional<long> device = ParseNumber(form["clientversion"]);
  if (newest && device && *device < *newest) {
    std::error_code ec;
    if (fs::is_regular_file(options.root / "client" / kClientFile, ec)) {
      Note(store.RecordLoginSeen(serial, NowMs()), "login of " + serial);
      std::string url = BaseUrl(request) + "/client/" + kClientFile;
      if (url.size() > kMaxUrlBytes) {
        LogLine("client update not offered: its URL is longer than 499 bytes");
        return TextReply(500, "Error: client download URL too long");
      }
      return TextReply(200, "Client Update: " + url);
    }
    LogLine("client/version is newer than the device's but client/qrv-i.exe is missing");
  }
  Found<ListingFacts> facts = store.Listing(serial);
  if (facts.failed()) {
    return Unavailable(request, Failure::kDatabase, "no release chosen: " + facts.error());
  }
  Listed listed = ChooseListing(*facts);
  Found<std::shared_ptr<const ServedRelease>> found = Found<std::shared_ptr<const ServedRelease>>::Missing();
  if (listed.releaseId) {
    found = releases.Get(store, *listed.releaseId);
  }
  if (found.failed()) {
    return Unavailable(request, Failure::kDatabase, found.error());
  }
  if (found.missing()) {
    LogLine("no current release: nothing to list");
    return TextReply(503, "Error: no files to offer");
  }
  const std::shared_ptr<const ServedRelease>& release = *found;
  if (!release->listAnswer) {
    LogLine("release " + std::to_string(release->id) + " cannot be listed");
    return TextReply(503, "Error: no files to offer");
  }
  Found<std::string> opened = sessions.Create(serial, release->id, listed.rolloutId);
  if (!opened.ok()) {
    return Unavailable(request, Failure::kDatabase, "no session opened: " + opened.error());
  }
  const std::string& token = *opened;
  request.notes.newToken = token;
  request.notes.release = release->id;
  Reply reply = TextReply(200, *release->listAnswer);
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
  // The updater then sends its resume point as the form field "from" and its run's outcome to
  // report.php, offers zstd on file requests and names the content it holds (have=<md5>); one that
  // knows none of them ignores the header.
  reply.headers.emplace_back("X-Qrv-Features", options.forms ? "resume, outcome, zstd, delta" : "resume, outcome");
  return reply;
}

// Taken for the run the cookie's session opened, even once its closing request has ended the
// session, and once per run.
Reply Handlers::OnReport(const Request& request) {
  std::optional<RunOutcome> outcome = ParseOutcome(ParseForm(request.body));
  if (!outcome) {
    return TextReply(400, "Bad request");
  }
  if (request.token.empty()) {
    return TextReply(403, "Forbidden: no session");
  }
  std::string error;
  switch (store.RecordOutcome(SessionStore::TokenHash(request.token), *outcome, NowMs(), &error)) {
    case OutcomeResult::kRecorded:
      metrics_.CountOutcome(outcome->kind);
      return TextReply(200, "OK");
    case OutcomeResult::kAlreadyRecorded:
      return TextReply(409, "Outcome already recorded");
    case OutcomeResult::kNoRun:
      return TextReply(403, "Forbidden: no session");
    case OutcomeResult::kFailed:
      break;
  }
  return Unavailable(request, Failure::kDatabase, "the outcome was not recorded: " + error);
}

void Handlers::Housekeeping() {
  int64_t now = NowMs();
  if (now - lastFlushMs_ >= kFlushEveryMs) {
    lastFlushMs_ = now;
    sessions.FlushFileCounts();
  }
  if (now - lastEvaluationMs_ >= kEvaluateEveryMs) {
    lastEvaluationMs_ = now;
    EvaluateRollout(store, now, kSessionIdle.count());
  }
  if (options.logLimits.retentionDays > 0 && now - lastExpiryMs_ >= kExpireEveryMs) {
    lastExpiryMs_ = now;
    Report(ExpireLogs(store, options.root, options.logLimits, now));
  }
}

Reply Handlers::OnManual(const Request& request) {
  std::map<std::string, std::string> form;
  if (Reply refused = DeviceForm(request, &form); refused.status != 0) {
    return refused;
  }
  Note(store.RecordLoginSeen(form["serial"], NowMs()), "login of " + form["serial"]);
  Found<std::string> name = ChooseManual(form["serial"]);
  if (name.failed()) {
    return Unavailable(request, Failure::kDatabase, name.error());
  }
  if (name.missing()) {
    return TextReply(404, "No manual available");
  }
  std::string url = BaseUrl(request) + "/manuals/" + PercentEncodePathSegment(*name);
  if (url.size() > kMaxUrlBytes) {
    return TextReply(500, "Error: manual URL too long");
  }
  return TextReply(200, "PDF AT: " + url);
}

Reply Handlers::Finish(Request& request) {
  switch (request.route) {
    case Route::kUpdate:
      return OnUpdate(request);
    case Route::kGet:
      return OnGet(request);
    case Route::kLogSetDir:
      return OnLogSetDir(request);
    case Route::kLogUpload: {
      Reply reply = OnLogUpload(request);
      if (reply.status != 200) {
        request.upload.Discard();
      }
      return reply;
    }
    case Route::kManual:
      return OnManual(request);
    case Route::kReport:
      return OnReport(request);
    case Route::kClient:
      return ServeFolder(request, options.root / "client", request.name);
    case Route::kManuals:
      return ServeFolder(request, options.root / "manuals", request.name);
    case Route::kNone:
      break;
  }
  return TextReply(404, "Not found");
}

}  // namespace qrv::server
