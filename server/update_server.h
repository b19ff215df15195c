// The reference update server: the scripts the updater posts to and the files its answers name.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace qrv::server {

struct ServerOptions {
  std::filesystem::path root;  // the repository: card/, client/, manuals/, devices/, logs/
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  int threads = 16;
};

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Binds the listening socket and hashes the card tree once; connections queue from here on.
  bool Bind(std::string* error);
  int Port() const;
  // "host:port" as bound.
  std::string Address() const;
  // Serves until Stop. False when it could not start.
  bool Run();
  // Safe from any thread, before, during or after Run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrv::server
