// The update server's scripts and folders: what each request is answered, whatever carried it.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "content/object_store.h"
#include "device_api/request.h"
#include "fleet/devices.h"
#include "fleet/log_limits.h"
#include "fleet/login_throttle.h"
#include "fleet/release_cache.h"
#include "fleet/sessions.h"
#include "store/store.h"

namespace qrv::server {

constexpr size_t kMaxFormBytes = 64 * 1024;

struct DeviceApiOptions {
  std::filesystem::path root;  // the repository: client/, manuals/, objects/, logs/
  // Where the server listens, for the addresses answers name when a Host header is unusable.
  std::string host = "127.0.0.1";
  int port = -1;
  bool tls = false;  // the answers name https:// addresses
  LogLimits logLimits;
  size_t maxUploadBytes = 0;
  // Fronts whose X-Real-IP names the device's address.
  std::vector<std::string> frontAddresses;
  LoginBudget loginBudget;
  bool forms = true;  // the stored forms are named and sent
};

class Handlers {
 public:
  Handlers(DeviceApiOptions options, Store& store, DeviceStore& devices, SessionStore& sessions, ReleaseCache& releases,
           ObjectStore& objects, Metrics& metrics);

  const DeviceApiOptions& Options() const { return options; }

  // Before an upload's body is read, in this order: its session, then the device's log folder;
  // each gives the refusal, or none.
  std::optional<Reply> FindUploadSession(Request& request);
  std::optional<Reply> OpenUploadFolder(Request& request);
  // Once the whole body is in.
  Reply Finish(Request& request);

  enum class Failure { kDatabase, kStorage };
  // 503 with Retry-After, one line in the log naming the cause, and the reason noted for the counters.
  static Reply Unavailable(const Request& request, Failure failure, const std::string& cause);

  // Called often from the server's own thread: adds the files counted to the runs and looks at the
  // newest rollout every few seconds, and removes logs past the retention every few minutes.
  void Housekeeping();

 private:
  std::string Scheme(const Request& request) const;
  std::string BaseUrl(const Request& request) const;
  // A write whose failure changes no answer is still named in the log.
  static void Note(const Wrote& wrote, const std::string& what);
  Found<std::string> ChooseManual(const std::string& serial) const;
  Reply DeviceForm(const Request& request, std::map<std::string, std::string>* form);
  Reply OnUpdate(const Request& request);
  Reply OnGet(const Request& request);
  Reply OnLogSetDir(const Request& request);
  Reply OnLogUpload(Request& request);
  Reply OnManual(const Request& request);
  Reply OnReport(const Request& request);
  Reply ServeFolder(const Request& request, const std::filesystem::path& folder, const std::string& name);
  Reply ServeObject(const Request& request, const ServedRelease& release, size_t index,
                    const std::map<std::string, std::string>& form);
  void Report(const std::vector<LogRemoval>& removals);

  const DeviceApiOptions options;
  Store& store;
  DeviceStore& devices;
  SessionStore& sessions;
  ReleaseCache& releases;
  ObjectStore& objects;
  Metrics& metrics_;
  LoginThrottle throttle_;
  int64_t lastFlushMs_ = 0;
  int64_t lastExpiryMs_ = 0;
  int64_t lastEvaluationMs_ = 0;
};

}  // namespace qrv::server
