// A repository built in a temporary folder and a server on a free loopback port serving it.
#pragma once
#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "update_server.h"

namespace qrv::server::test {

class TempRepo {
 public:
  TempRepo();
  ~TempRepo();
  TempRepo(const TempRepo&) = delete;
  TempRepo& operator=(const TempRepo&) = delete;

  // The repository; its parent is a private folder too, so writes escaping the root show up.
  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& Outer() const { return outer_; }
  // Writes below the root ("card/a/b.txt"), creating folders.
  void Write(const std::string& relative, const std::string& bytes) const;
  std::string Read(const std::string& relative) const;
  void AddDevice(const std::string& serial, const std::string& password) const;
  // Every regular file below Outer(), as paths relative to it, sorted.
  std::vector<std::string> AllFiles() const;

 private:
  std::filesystem::path outer_;
  std::filesystem::path root_;
};

class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& root);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool Ok() const { return bound_; }
  int Port() const { return server_.Port(); }
  httplib::Client Client() const;

 private:
  static ServerOptions Options(const std::filesystem::path& root);
  UpdateServer server_;
  bool bound_ = false;
  std::thread thread_;
};

// A device's conversation: the session cookie of the last file list goes with every request.
class Device {
 public:
  Device(const RunningServer& server, std::string serial, std::string password);
  // POSTs form text as it stands; keeps a session cookie the answer sets.
  httplib::Result Form(const std::string& path, const std::string& body);
  httplib::Result Login(const std::string& clientVersion = "340");
  httplib::Result Fetch(const std::string& index) { return Form("/script/get.php", "f=" + index); }
  httplib::Result Upload(const std::string& name, const std::string& content);
  std::string& Cookie() { return cookie_; }

 private:
  httplib::Client client_;
  std::string serial_;
  std::string password_;
  std::string cookie_;
};

std::string Md5(const std::string& bytes);
std::string Hex(const std::string& bytes);

}  // namespace qrv::server::test
