// The reference update server: the scripts the updater posts to and the files its answers name.
#pragma once
#include <filesystem>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "fleet/log_limits.h"
#include "fleet/login_throttle.h"
#include "http/limits.h"

namespace qrv::server {

struct ServerOptions {
  std::filesystem::path root;  // the repository: card/, client/, manuals/, devices/, logs/
  // Empty: SQLite in root/state.db; otherwise a postgresql:// URL shared by every instance.
  std::string database;
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  int threads = 16;
  // The operator's address for /metrics and /health; port -1: none. Keep it off the devices' network.
  std::string adminHost = "127.0.0.1";
  int adminPort = -1;
  LogFormat logFormat = LogFormat::kText;
  std::string instance;  // this instance's name in JSON log lines
  // Uploaded logs: checked for the device on each upload, and for age every few minutes.
  LogLimits logLimits;
  ServerLimits limits;
  // Refused device logins one address may have before it is held off.
  LoginBudget loginBudget;
  // PEM text of the certificate chain and its key; both empty: plain HTTP. With them every
  // connection is TLS 1.2 or 1.3, and the URLs the answers name are https ones.
  std::string tlsCertificatePem;
  std::string tlsKeyPem;
  // Off: the list names no form and every file goes plain, as before forms were kept (for a front
  // that cannot vary its cache by Accept-Encoding, or to measure what they save).
  bool forms = true;
  bool UsesTls() const { return !tlsCertificatePem.empty(); }
};

// Reads a certificate chain and its private key from PEM files into `options`; false, with the
// reason, when a file cannot be read or the key does not belong to the certificate.
bool LoadTlsFiles(const std::string& certificateFile, const std::string& keyFile, ServerOptions* options,
                  std::string* error);

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds the listening socket, opens the store and publishes card/ if the root has no release
  // yet; connections queue from here on.
  bool Bind(std::string* error);
  int Port() const;
  // "host:port" as bound.
  std::string Address() const;
  // The admin address as bound, or empty when there is none.
  std::string AdminAddress() const;
  // Serves until Stop. False when it could not start.
  bool Run();
  // Safe from any thread, before, during or after Run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrv::server
