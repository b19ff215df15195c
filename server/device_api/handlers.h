// The update server's scripts and folders: what each request is answered, whatever carried it.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fleet/devices.h"
#include "common/metrics.h"
#include "fleet/release_cache.h"
#include "device_api/request.h"
#include "fleet/sessions.h"
#include "store/store.h"
#include "cli/update_server.h"

namespace qrv::server {

constexpr size_t kMaxFormBytes = 64 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b);

class Handlers {
 public:
  explicit Handlers(const ServerOptions& options);

  // Opens the store and, for a root with card/ and no release yet, publishes card/; false, with
  // the reason, when the store cannot open.
  bool Prepare(std::string* error);
  // `port`: where the server listens, for the addresses answers name when a Host header is unusable.
  void SetPort(int port) { port_ = port; }

  // Before an upload's body is read, in this order: its session, then the device's log folder;
  // each gives the refusal, or none.
  std::optional<Reply> FindUploadSession(Request& request);
  std::optional<Reply> OpenUploadFolder(Request& request);
  // Once the whole body is in.
  Reply Finish(Request& request);
  static Reply Text(int status, std::string text);

  // Where removals of uploaded logs are counted; none until set.
  void SetMetrics(Metrics* metrics) { metrics_ = metrics; }
  // Called often from the server's own thread: adds the files counted to the runs every few
  // seconds and removes logs past the retention every few minutes.
  void Housekeeping();

  // What the operator's console works on; valid once Prepare has succeeded.
  Store& SharedStore() { return *store; }
  DeviceStore& Devices() { return devices; }

  // Figures of the shared state for the metrics page, in the Prometheus text format.
  std::string Gauges();
  // Whether the state and the shared folder answer; `why` says what does not.
  bool Healthy(std::string* why);

 private:
  std::string Scheme(const Request& request) const;
  std::string BaseUrl(const Request& request) const;
  std::string ChooseManual(const std::string& serial) const;
  Reply DeviceForm(const Request& request, std::map<std::string, std::string>* form);
  Reply OnUpdate(const Request& request);
  Reply OnGet(const Request& request);
  Reply OnLogSetDir(const Request& request);
  Reply OnLogUpload(Request& request);
  Reply OnManual(const Request& request);
  Reply ServeFolder(const std::filesystem::path& folder, const std::string& name);
  Reply ServeObject(const ServedRelease& release, size_t index);
  void Report(const std::vector<LogRemoval>& removals);

  const ServerOptions& options;
  int port_ = -1;
  std::unique_ptr<Store> store;
  DeviceStore devices;
  ReleaseCache releases;
  std::unique_ptr<SessionStore> sessions;
  Metrics* metrics_ = nullptr;
  int64_t lastFlushMs_ = 0;
  int64_t lastExpiryMs_ = 0;
};

}  // namespace qrv::server
