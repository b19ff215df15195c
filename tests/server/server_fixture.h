// A repository built in a temporary folder and a server on a free loopback port serving it.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/found.h"
#include "fleet/devices.h"
#include "store/store.h"
#include "cli/update_server.h"

namespace qrv::server::test {

// The value of a read that must find it; the test fails, with the store's reason, otherwise.
template <typename T>
T Got(Found<T> found) {
  EXPECT_TRUE(found.ok()) << (found.failed() ? found.error() : "not found");
  return found.ok() ? std::move(*found) : T{};
}

// A login as the device scripts judge it.
inline LoginCheck Login(DeviceStore& devices, std::string_view serial, std::string_view password) {
  std::string error;
  return devices.Check(serial, password, &error);
}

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
  // The root's store, as the server opens it.
  std::unique_ptr<Store> OpenState() const;
  // Publishes `tree` (card/ by default) with the root's manifest-check.txt as the new current
  // release, as the publish command does; its id.
  int64_t Publish(const std::filesystem::path& tree = {}) const;
  // Every regular file below Outer(), as paths relative to it, sorted.
  std::vector<std::string> AllFiles() const;

 private:
  std::filesystem::path outer_;
  std::filesystem::path root_;
};

class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& root, ServerLimits limits = {});
  // With options of the test's own; root, host and port are set here.
  RunningServer(const std::filesystem::path& root, ServerOptions options);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool Ok() const { return bound_; }
  int Port() const { return server_.Port(); }
  // The admin address's port, or -1 when the server has none.
  int AdminPort() const;
  // Asks the server to stop and waits until it has.
  void Stop();
  httplib::Client Client() const;

 private:
  static ServerOptions Options(const std::filesystem::path& root, ServerLimits limits);
  UpdateServer server_;
  bool bound_ = false;
  std::thread thread_;
};

// A device's conversation: the session cookie of the last file list goes with every request.
class Device {
 public:
  Device(const RunningServer& server, std::string serial, std::string password);
  // POSTs form text as it stands, with `extra` headers; keeps a session cookie the answer sets.
  httplib::Result Form(const std::string& path, const std::string& body, const httplib::Headers& extra = {});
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

// One answer read off a raw connection; status 0 when the connection ended or went quiet first.
struct WireAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A raw TCP connection to the server from a chosen loopback address, for requests no HTTP
// library would send.
class Wire {
 public:
  Wire(int port, const char* from = "127.0.0.1");
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  bool Ok() const { return fd_ >= 0; }
  // False once the server has stopped taking bytes (closed or reset).
  bool Send(std::string_view bytes);
  // Closes our sending side: the server sees the end of the stream after what was sent.
  void ShutdownWrite();
  // Sends `bytes` in pieces, stopping early when an answer is waiting: a server that refuses
  // mid-body answers before it closes, and the answer must not be lost to a reset.
  void SendUntilAnswered(std::string_view bytes);
  bool Readable(int timeoutMs) const;
  // Status line, headers and a Content-Length body.
  WireAnswer ReadAnswer(int timeoutMs);
  // True when the server ends the connection (end of stream or reset) within timeoutMs.
  bool ClosedWithin(int timeoutMs);
  // Everything the server sends until it closes or goes quiet for timeoutMs.
  std::string ReadRest(int timeoutMs);

 private:
  // Appends what arrives within timeoutMs to pending_; false on silence, end or reset.
  bool ReadMore(int timeoutMs);

  int fd_ = -1;
  std::string pending_;
};

// Captures what the process writes on stderr while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();

 private:
  void Restore();
  std::string path_;
  int saved_ = -1;
};

// One run of the server program as an operator runs it: `input` on its standard input, what it
// wrote on each of its outputs, and its exit status (-1: killed, or it did not end within 20 s).
struct CommandRun {
  int status = -1;
  std::string out;
  std::string errors;
};
CommandRun RunServerCommand(const std::vector<std::string>& args, const std::string& input = "");
// A command line's words, for arguments that hold no space.
std::vector<std::string> Words(std::string_view line);

std::string Md5(const std::string& bytes);
std::string Hex(const std::string& bytes);

}  // namespace qrv::server::test
