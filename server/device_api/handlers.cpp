#include "device_api/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/form.h"
#include "common/hex.h"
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

// Non-negative decimal of at most 9 digits.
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

// Whether an Accept-Encoding value offers `coding` ("zstd;q=0" refuses it; "*" offers any).
bool Offers(std::string_view accept, std::string_view coding) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      return text;
    };
    name = trim(name);
    params = trim(params);
    if (!EqualsNoCase(name, coding) && name != "*") continue;
    // q=0, q=0.0, q=0.000: refused.
    bool refused = params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=' &&
                   params.substr(2).find_first_not_of("0.") == std::string_view::npos;
    return !refused;
  }
  return false;
}

bool IsMd5Hex(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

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

Reply Handlers::OnGet(const Request& request) {
  auto form = ParseForm(request.body);
  const std::string& f = form["f"];
  if (f == "-1") {
    // Only a closing request that was recorded (or had nothing left to record) is answered OK.
    Wrote ended = sessions.End(request.token);
    if (ended.failed()) {
      return Unavailable(request, Failure::kDatabase, "the run was not closed: " + ended.error());
    }
    return TextReply(200, "OK");
  }
  Found<FileSession> session = sessions.FindForFile(request.token);
  if (session.failed()) {
    return Unavailable(request, Failure::kDatabase, session.error());
  }
  if (session.missing()) {
    return TextReply(403, "Forbidden: no session");
  }
  request.notes.serial = session->serial;
  request.notes.release = session->releaseId;
  Found<std::shared_ptr<const ServedRelease>> release = releases.Get(store, session->releaseId);
  if (release.failed()) {
    return Unavailable(request, Failure::kDatabase, release.error());
  }
  std::optional<long> at = ParseNumber(f);
  if (at) {
    request.notes.file = *at;
  }
  if (release.missing() || !at || static_cast<size_t>(*at) >= (*release)->files.size()) {
    return TextReply(404, "Not found");
  }
  Reply reply = ServeObject(request, **release, static_cast<size_t>(*at), form);
  if (reply.fileFd >= 0) {
    sessions.CountFile(request.token);
    const std::string& from = form["from"];
    if (!from.empty()) {
      reply.range = "bytes=" + from + "-";
    }
  }
  return reply;
}

// The object holds the whole answer, "BF" and the content, so it goes out as it stands, and so
// does a form of it: a delta from the content the device says it holds ("have", its MD5), or the
// answer compressed when the device offers zstd. A resumed request is answered plain from the
// decoded offset, so what a device keeps of a cut answer is always content; a resumed delta is
// the delta from that offset, marked as the whole one was. A release's object that cannot be had
// is the shared folder failing: the device may try again, it is never told the file is not there;
// a form that cannot be had is only a lost saving, and the plain answer goes.
Reply Handlers::ServeObject(const Request& request, const ServedRelease& release, size_t index,
                            const std::map<std::string, std::string>& form) {
  const ReleaseFile& file = release.files[index];
  Found<ObjectFile> object = objects.Open(file.object);
  std::string what = "release " + std::to_string(release.id) + ": object of " + file.name;
  if (object.failed()) {
    return Unavailable(request, Failure::kStorage, what + " cannot be read: " + object.error());
  }
  if (object.missing()) {
    return Unavailable(request, Failure::kStorage, what + " is missing");
  }
  if (object->size != uint64_t{file.size} + 2) {
    ::close(object->fd);
    return Unavailable(request, Failure::kStorage, what + " is damaged: " + std::to_string(object->size) + " bytes");
  }
  Reply reply;
  reply.fileFd = object->fd;
  reply.fileSize = object->size;
  reply.contentType = "application/octet-stream";
  auto use = [&](const Found<ObjectFile>& stored) {
    if (!stored.ok()) {
      if (stored.failed()) LogLine(what + ": " + stored.error() + "; answered plain");
      return false;
    }
    ::close(reply.fileFd);
    reply.fileFd = stored->fd;
    reply.fileSize = stored->size;
    return true;
  };
  if (!options.forms) {
    return reply;
  }
  auto have = form.find("have");
  if (have != form.end() && IsMd5Hex(have->second) && have->second != ToHex(file.md5.data(), file.md5.size()) &&
      use(objects.OpenForm(file.object, DeltaForm(have->second)))) {
    reply.headers.emplace_back("X-Qrv-Delta", "zstd-patch; base=" + have->second);
    return reply;
  }
  auto from = form.find("from");
  bool resumed = request.ranged || (from != form.end() && !from->second.empty());
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (!resumed && Offers(request.acceptEncoding, "zstd") && use(objects.OpenForm(file.object, kZstdForm))) {
    reply.headers.emplace_back("Content-Encoding", "zstd");
  }
  return reply;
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

Reply Handlers::ServeFolder(const Request& request, const fs::path& folder, const std::string& name) {
  if (!IsSafeComponent(name)) {
    return TextReply(404, "Not found");
  }
  int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    return Unavailable(request, Failure::kStorage, (folder / name).string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      ::close(fd);
    }
    return TextReply(404, "Not found");
  }
  Reply reply;
  reply.fileFd = fd;
  reply.fileSize = static_cast<uint64_t>(st.st_size);
  bool pdf = name.size() > 4 && name.substr(name.size() - 4) == ".pdf";
  reply.contentType = pdf ? "application/pdf" : "application/octet-stream";
  return reply;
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
