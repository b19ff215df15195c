// The operator's console on the admin address: server-rendered pages behind a password login,
// for the releases (make current, prune), the newest rollout (next, pause, resume, abort), the
// devices (find, disable) and their uploaded logs.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/console_html.h"
#include "fleet/devices.h"
#include "http/reply.h"
#include "store/store.h"

namespace qrv::server {

constexpr char kConsoleCookie[] = "QRVCONSOLE";
constexpr std::chrono::hours kConsoleSessionLife{8};
constexpr size_t kMaxConsoleFormBytes = 8 * 1024;

// An application/x-www-form-urlencoded body as a browser sends it ('+' is a space).
std::map<std::string, std::string> ParseBrowserForm(std::string_view body);

// Failed logins per client address: after kMaxFailures within kWindow the address is refused
// until the window has passed, so a guesser gets a handful of tries an hour, not thousands.
class LoginLimiter {
 public:
  static constexpr unsigned kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  using Clock = std::chrono::steady_clock;

  bool Allowed(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// One request to the console, as the HTTP layer found it.
struct ConsoleRequest {
  std::string method;
  std::string path;                          // decoded, without the query
  std::map<std::string, std::string> query;  // decoded
  std::string client;                        // the peer's address
  std::string host;                          // the Host header
  std::string origin;                        // the Origin header, or empty
  std::string fetchSite;                     // Sec-Fetch-Site, or empty
  std::string token;                         // the console cookie's value, or empty
  std::string body;
};

class Console {
 public:
  // `secure`: the admin address speaks TLS, so the cookie is marked Secure.
  Console(Store& store, DeviceStore& devices, std::filesystem::path root, bool secure);

  // The answer to any request the admin address does not serve itself (/metrics, /health).
  Reply Handle(const ConsoleRequest& request);

 private:
  struct Session {
    std::string tokenHash;
    std::string csrf;
  };
  Reply Login(const ConsoleRequest& request);
  Reply Logout(const ConsoleRequest& request, const Session& session);
  Reply ReleasesPage(const ConsoleRequest& request, const Session& session);
  Reply MakeCurrent(const std::map<std::string, std::string>& form);
  Reply PrunePage(const std::map<std::string, std::string>& form, const Session& session);
  Reply DevicesPage(const ConsoleRequest& request, const Session& session);
  Reply DevicePage(const std::string& serial, const Session& session);
  Reply SetDisabled(const std::map<std::string, std::string>& form, bool disabled);
  Reply DownloadLog(std::string_view rest);
  Reply RolloutPage(const Session& session);
  Reply RolloutCommand(const std::map<std::string, std::string>& form);
  // A POST that did not come from the console's own page: wrong origin or no matching token.
  bool CrossSite(const ConsoleRequest& request) const;

  Store& store_;
  DeviceStore& devices_;
  std::filesystem::path root_;
  bool secure_;
  LoginLimiter limiter_;
};

}  // namespace qrv::server
