// What the https tests need around the code under test (Linux): throw-away certificates, the
// reference server as a process (plain or TLS), a relay that cuts connections part-way, and
// tinyproxy as the PC's proxy.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qrv::test {

// The certificates of tests/support/make_test_certs.sh, made once per test process in a private
// folder: ca, other-ca, good, unknown-ca, wrong-host, expired (each NAME.pem and NAME.key).
class TestCertificates {
 public:
  // Empty when openssl failed.
  static const TestCertificates& Get();
  bool ok() const { return ok_; }
  std::string Pem(const std::string& name) const;  // NAME.pem's text
  std::filesystem::path Certificate(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::filesystem::path Key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  TestCertificates();
  std::filesystem::path dir_;
  bool ok_ = false;
};

// qrv-update-server serving a repository on a free loopback port, for one test; with a
// certificate name (of TestCertificates) it serves TLS. Device 12345 has the password "secret".
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::filesystem::path& root, const std::string& certificate = "");
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  static bool Built();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", as the server names itself.
  std::wstring BaseUrl() const;
  // The request lines the server logged so far ("127.0.0.1 POST /script/update.php 200 ...").
  std::vector<std::string> RequestLog() const;

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::filesystem::path log_;
};

// Forwards each connection on 127.0.0.1 to a target port and closes both sides once more than
// `cutAfter` bytes have come back from the target on that connection: TLS broken mid-stream.
// With `once`, only the first connection to reach it is cut, as a link that broke and came back.
class CutRelay {
 public:
  CutRelay(int targetPort, size_t cutAfter, bool once = false);
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;
  int port() const { return port_; }
  size_t cuts() const { return cuts_.load(); }

 private:
  void Serve();
  void Pump(int client);
  int listener_ = -1;
  int port_ = -1;
  int targetPort_;
  size_t cutAfter_;
  bool once_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> cuts_{0};
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// tinyproxy on a free loopback port, allowing CONNECT to `connectPort` only.
class TinyProxy {
 public:
  explicit TinyProxy(int connectPort);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  static bool Installed();
  bool ok() const { return port_ > 0; }
  std::wstring Address() const;  // "127.0.0.1:PORT", as Windows names a proxy
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::filesystem::path dir_;
};

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qrv::test
