#include "cli/update_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "admin/admin_exchange.h"
#include "admin/console.h"
#include "common/metrics.h"
#include "content/object_store.h"
#include "device_api/device_exchange.h"
#include "device_api/handlers.h"
#include "fleet/devices.h"
#include "fleet/release_cache.h"
#include "fleet/releases.h"
#include "fleet/sessions.h"
#include "http/listen.h"
#include "http/service.h"
#include "store/store.h"

namespace qrv::server {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kAdminConnections = 64;

}  // namespace

// Members in the order they depend on each other: the services go first, the store last.
struct UpdateServer::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)) {}
  ~Impl();

  // Opens the store and, for a root with card/ and no release yet, publishes card/; false, with
  // the reason, when the store cannot open.
  bool Prepare(std::string* error);
  ServiceConfig DeviceService() const;
  ServiceConfig AdminService() const;

  ServerOptions options;
  int listenFd = -1;
  int port = -1;
  int adminFd = -1;
  int adminPort = -1;
  bool adminServed = false;

  Metrics metrics;
  std::unique_ptr<Store> store;
  std::unique_ptr<ObjectStore> objects;
  DeviceStore devices;
  ReleaseCache releases;
  std::unique_ptr<SessionStore> sessions;
  std::unique_ptr<Handlers> handlers;
  std::unique_ptr<Console> console;
  std::unique_ptr<AdminSite> adminSite;
  HttpService deviceService;
  HttpService adminService;

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopRequested = false;
};

UpdateServer::Impl::~Impl() {
  deviceService.Stop();
  adminService.Stop();
  if (listenFd >= 0) {
    ::close(listenFd);
  }
  if (adminFd >= 0) {
    ::close(adminFd);
  }
}

bool UpdateServer::Impl::Prepare(std::string* error) {
  store = OpenStore(options.root, options.database, error);
  if (!store) {
    return false;
  }
  devices.SetStore(store.get());
  size_t indexed = 0;
  std::string why;
  if (!store->IndexLogsOnce([this] { return LogsOnDisk(options.root); }, &indexed, &why)) {
    LogLine("uploaded logs not indexed: " + why);
  } else if (indexed > 0) {
    LogLine("indexed " + std::to_string(indexed) + " uploaded logs found under logs/");
  }
  sessions = std::make_unique<SessionStore>(*store, kSessionIdle);
  objects = OpenFolderObjects(options.root);
  PublishReport published = PublishCardIfNoRelease(*store, options.root);
  for (const std::string& line : published.skipped) {
    LogLine(line);
  }
  if (published.id) {
    LogLine("card/ published as release " + std::to_string(*published.id) + ": " + std::to_string(published.files) +
            " files");
  } else if (!published.error.empty()) {
    LogLine("card/ not published: " + published.error);
  }
  Found<int64_t> current = store->CurrentRelease();
  LogLine(current.ok()       ? "serving release " + std::to_string(*current) + " to new sessions"
          : current.failed() ? "the current release cannot be read: " + current.error()
                             : "no release yet: publish one");

  DeviceApiOptions api;
  api.root = options.root;
  api.host = options.host;
  api.port = port;
  api.tls = options.UsesTls();
  api.logLimits = options.logLimits;
  api.maxUploadBytes = options.limits.maxUploadBytes;
  api.frontAddresses = options.limits.frontAddresses;
  api.loginBudget = options.loginBudget;
  metrics.DeclareEndpoints(DeviceEndpoints());
  api.forms = options.forms;
  handlers = std::make_unique<Handlers>(api, *store, devices, *sessions, releases, *objects, metrics);
  console = std::make_unique<Console>(*store, devices, options.root, options.UsesTls());
  adminSite = std::make_unique<AdminSite>(AdminSite{*store, options.root, metrics, *console, options.UsesTls()});
  return true;
}

ServiceConfig UpdateServer::Impl::DeviceService() const {
  const ServerLimits& limits = options.limits;
  ServiceConfig config;
  config.name = "HTTP";
  config.threads = static_cast<unsigned>(std::max(1, options.threads));
  config.maxConnections = limits.maxConnections;
  config.timeoutSeconds = limits.idleSeconds;
  config.connectionMemoryBytes = limits.connectionMemoryBytes;
  config.strict = true;
  config.maxConnectionsPerAddress = limits.maxConnectionsPerAddress;
  config.exemptAddresses = limits.frontAddresses;
  config.headerDeadlineSeconds = limits.headerDeadlineSeconds;
  config.bodyWindowSeconds = limits.bodyWindowSeconds;
  config.bodyFloorBytesPerSecond = limits.bodyFloorBytesPerSecond;
  config.ranges = true;
  config.logRequests = true;
  config.drainable = true;
  config.tlsCertificatePem = options.tlsCertificatePem;
  config.tlsKeyPem = options.tlsKeyPem;
  return config;
}

ServiceConfig UpdateServer::Impl::AdminService() const {
  const ServerLimits& limits = options.limits;
  ServiceConfig config;
  config.name = "admin";
  config.maxConnections = kAdminConnections;
  config.timeoutSeconds = limits.headerDeadlineSeconds;
  config.connectionMemoryBytes = limits.connectionMemoryBytes;
  // So that one client, trickling or not, leaves most of the address to a load balancer's /health.
  config.maxConnectionsPerAddress = std::min(limits.maxConnectionsPerAddress, kAdminConnections / 4);
  config.headerDeadlineSeconds = limits.headerDeadlineSeconds;
  config.bodyWindowSeconds = limits.bodyWindowSeconds;
  config.bodyFloorBytesPerSecond = limits.bodyFloorBytesPerSecond;
  // The console's password and cookie travel here: with a certificate, the admin address speaks TLS too.
  config.tlsCertificatePem = options.tlsCertificatePem;
  config.tlsKeyPem = options.tlsKeyPem;
  return config;
}

UpdateServer::UpdateServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Bind(std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(impl_->options.root, ec)) {
    *error = "no folder " + impl_->options.root.string();
    return false;
  }
  if (!ListenOn(impl_->options.host, impl_->options.port, "devices", &impl_->listenFd, &impl_->port, error)) {
    return false;
  }
  if (impl_->options.adminPort >= 0 && !ListenOn(impl_->options.adminHost, impl_->options.adminPort, "admin",
                                                 &impl_->adminFd, &impl_->adminPort, error)) {
    return false;
  }
  if (!impl_->Prepare(error)) {
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    return false;
  }
  return true;
}

int UpdateServer::Port() const { return impl_->port; }

std::string UpdateServer::Address() const { return impl_->options.host + ":" + std::to_string(impl_->port); }

std::string UpdateServer::AdminAddress() const {
  return impl_->adminFd < 0 && !impl_->adminServed ? ""
                                                   : impl_->options.adminHost + ":" + std::to_string(impl_->adminPort);
}

bool UpdateServer::Run() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.stateMutex);
    if (impl.stopRequested) {
      return true;
    }
  }
  if (impl.listenFd < 0) {
    return false;
  }
  if (!impl.deviceService.Start(impl.listenFd, impl.DeviceService(),
                                [&impl] { return std::make_unique<DeviceExchange>(*impl.handlers, impl.metrics); })) {
    return false;
  }
  // The library closes the listening socket when it stops.
  impl.listenFd = -1;
  if (impl.adminFd >= 0) {
    if (!impl.adminService.Start(impl.adminFd, impl.AdminService(),
                                 [&impl] { return std::make_unique<AdminExchange>(*impl.adminSite); })) {
      impl.deviceService.Stop();
      return false;
    }
    impl.adminFd = -1;
    impl.adminServed = true;
  }
  {
    std::unique_lock<std::mutex> lock(impl.stateMutex);
    while (!impl.stopRequested) {
      impl.stateChanged.wait_for(lock, std::chrono::milliseconds(250));
      lock.unlock();
      impl.deviceService.Sweep();
      impl.adminService.Sweep();
      impl.handlers->Housekeeping();
      lock.lock();
    }
  }
  impl.deviceService.Drain();
  impl.deviceService.Stop();
  impl.adminService.Stop();
  impl.adminServed = false;
  return true;
}

void UpdateServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->stopRequested = true;
  impl_->stateChanged.notify_all();
}

}  // namespace qrv::server
