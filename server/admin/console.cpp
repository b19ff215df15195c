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
#include "common/hex.h"
#include "common/log.h"
#include "content/log_store.h"
#include "common/names.h"
#include "common/utc_time.h"
#include "fleet/releases.h"
#include "fleet/run_state.h"
#include "fleet/sessions.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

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
    Reply reply = Plain(200, kConsoleStyle);
    reply.contentType = "text/css; charset=utf-8";
    return reply;
  }
  bool known = path == "/" || path == "/login" || path == "/logout";
  for (std::string_view prefix : {"/releases", "/rollout", "/devices", "/logs/"}) {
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
    Found<std::string> csrf = store_.FindAdminSession(hash, NowMs());
    if (csrf.failed()) {
      return StoreFailed(csrf.error());
    }
    if (csrf.ok()) {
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
    if (path == "/rollout/command") return RolloutCommand(form);
    return Plain(404, "Not found\n");
  }
  if (path == "/" || path == "/releases") return ReleasesPage(request, *session);
  if (path == "/devices") return DevicesPage(request, *session);
  if (path == "/rollout") return RolloutPage(*session);
  constexpr std::string_view kDevice = "/devices/";
  constexpr std::string_view kLogs = "/logs/";
  if (path.compare(0, kDevice.size(), kDevice) == 0) return DevicePage(path.substr(kDevice.size()), *session);
  if (path.compare(0, kLogs.size(), kLogs) == 0) return DownloadLog(std::string_view(path).substr(kLogs.size()));
  return Plain(404, "Not found\n");
}

Reply Console::Login(const ConsoleRequest& request) {
  if (request.method != "POST") {
    if (!request.token.empty() && store_.FindAdminSession(SessionStore::TokenHash(request.token), NowMs()).ok()) {
      return Redirect("/releases");
    }
    return Html(200, LoginPage("", false));
  }
  auto now = LoginLimiter::Clock::now();
  if (!limiter_.Allowed(request.client, now)) {
    LogLine("console: sign-in refused from " + request.client + ": too many failed attempts");
    return Html(429, LoginPage("Too many failed attempts from your address; try again in 15 minutes.", true));
  }
  Found<std::string> record = store_.AdminPassword();
  if (record.failed()) {
    return StoreFailed(record.error());
  }
  if (record.missing()) {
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
  // A session the store still holds is not reported ended: the operator is told to try again.
  Wrote ended = store_.EndAdminSession(session.tokenHash);
  if (ended.failed()) {
    return StoreFailed("sign-out not recorded: " + ended.error());
  }
  LogLine("console: operator signed out from " + request.client);
  Reply reply = Redirect("/login");
  reply.headers.emplace_back(
      "Set-Cookie",
      std::string(kConsoleCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure_ ? "; Secure" : ""));
  return reply;
}

}  // namespace qrv::server
