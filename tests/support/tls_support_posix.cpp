#include "support/tls_support_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qrv::test {

namespace fs = std::filesystem;

namespace {

fs::path PrivateFolder(const char* name) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real name. The folder is open to its owner only.
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return fs::path();
  return fs::path(pattern);
}

// Two levels up from the running test program: a test at build/tests/name gives build.
fs::path BuildFolder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Within single quotes the shell leaves spaces and dollar signs alone. The text itself must hold
// no single quote, as that would end the quoting.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// A connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of the programs executed below, which would otherwise
  // hold the connection open after this process closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1 at a free port, or -1.
int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so bind picks a free one and getsockname reports which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

void StopChild(pid_t pid) {
  // The check matters: kill with -1 would signal every process this user may signal, and 0 the
  // whole process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind and the process has ended before its files
  // are removed.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TestCertificates::TestCertificates() : dir_(PrivateFolder("qrv-certs")) {
  if (dir_.empty()) return;
  const std::string command = "bash " + Quote(QRV_TEST_CERT_SCRIPT) + " " + Quote(dir_.string()) + " >/dev/null 2>&1";
  // Success needs both a zero exit status and the presence of expired.pem.
  ok_ = std::system(command.c_str()) == 0 && fs::exists(dir_ / "expired.pem");
}

const TestCertificates& TestCertificates::Get() {
  // Built on the first call, and only once even if threads race; later tests share the same
  // certificates.
  static const TestCertificates certificates;
  return certificates;
}

std::string TestCertificates::Pem(const std::string& name) const { return ReadWholeFile(Certificate(name)); }

bool ReferenceServer::Built() { return fs::exists(BuildFolder() / "server" / "qrv-update-server"); }

ReferenceServer::ReferenceServer(const fs::path& root, const std::string& certificate) {
  const std::string binary = (BuildFolder() / "server" / "qrv-update-server").string();
  const std::string addDevice = Quote(binary) + " add-device --root " + Quote(root.string()) + " 12345 2>/dev/null";
  FILE* input = popen(addDevice.c_str(), "w");
  if (input == nullptr) return;
  // The password goes in through the command's standard input, not its argument list. A failing
  // command shows in the status from pclose and leaves port_ at -1, so ok() is false.
  std::fputs("secret\n", input);
  if (pclose(input) != 0) return;

  const fs::path folder = PrivateFolder("qrv-server-log");
  log_ = folder / "server.log";
  // Port 0 leaves the choice to the server, whose first output line is read below to learn it.
  std::vector<std::string> args = {binary, "serve", "--root", root.string(), "--listen", "127.0.0.1:0"};
  if (!certificate.empty()) {
    const TestCertificates& certificates = TestCertificates::Get();
    args.insert(args.end(), {"--tls-cert", certificates.Certificate(certificate).string(), "--tls-key",
                             certificates.Key(certificate).string()});
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    const int logFd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(logFd, STDERR_FILENO);
    close(pipeFds[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // The parent must give up its copy of the write end. Otherwise fgets would wait for ever if the
  // server died without printing a line, as the pipe would never reach its end.
  close(pipeFds[1]);
  FILE* output = fdopen(pipeFds[0], "r");
  char line[256] = {};
  if (output != nullptr && std::fgets(line, sizeof line, output) != nullptr) {
    const std::string text(line);
    const size_t colon = text.rfind(':');
    if (text.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::atoi(text.c_str() + colon + 1);
  }
  if (output != nullptr) std::fclose(output);
}

ReferenceServer::~ReferenceServer() {
  StopChild(pid_);
  if (!log_.empty()) fs::remove_all(log_.parent_path());
}

std::wstring ReferenceServer::BaseUrl() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

std::vector<std::string> ReferenceServer::RequestLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(log_));
  std::string line;
  while (std::getline(in, line)) {
    // Standard error goes to the same log, so only lines that begin with the client's address
    // count as requests.
    if (line.rfind("127.0.0.1 ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

CutRelay::CutRelay(int targetPort, size_t cutAfter, bool once)
    : targetPort_(targetPort), cutAfter_(cutAfter), once_(once) {
  listener_ = ListenLoopback(&port_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { Serve(); });
}

CutRelay::~CutRelay() {
  stop_ = true;
  // The acceptor is the only thread that adds to pumps_, so it is joined before the list is
  // walked. The 50 ms poll timeouts let both kinds of thread see stop_ soon.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& pump : pumps_) pump.join();
  if (listener_ >= 0) ::close(listener_);
}

void CutRelay::Serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) pumps_.emplace_back([this, client] { Pump(client); });
  }
}

void CutRelay::Pump(int client) {
  const int target = ConnectLoopback(targetPort_);
  size_t returned = 0;
  char buffer[16384];
  while (target >= 0 && !stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(target, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const size_t pass =
          once_ && cuts_ > 0 ? static_cast<size_t>(n) : std::min(static_cast<size_t>(n), cutAfter_ - returned);
      if (pass > 0 && ::send(client, buffer, pass, MSG_NOSIGNAL) != static_cast<ssize_t>(pass)) break;
      returned += pass;
      if (pass < static_cast<size_t>(n)) {
        ++cuts_;
        break;
      }
    }
  }
  if (target >= 0) ::close(target);
  ::close(client);
}

bool TinyProxy::Installed() { return fs::exists("/usr/bin/tinyproxy"); }

TinyProxy::TinyProxy(int connectPort) : dir_(PrivateFolder("qrv-tinyproxy")) {
  if (dir_.empty() || !Installed()) return;
  // A port found free a moment ago; tinyproxy binds it itself.
  int port = -1;
  const int probe = ListenLoopback(&port);
  if (probe < 0) return;
  ::close(probe);
  std::ostringstream config;
  config << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " << connectPort
         << "\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nLogLevel Connect\nMaxClients 20\n";
  WriteWholeFile(dir_ / "tinyproxy.conf", config.str());
  pid_ = fork();
  if (pid_ == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    // The -d option keeps tinyproxy in the foreground, so pid_ is the proxy itself and StopChild
    // reaches it.
    execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up to 100 tries, 50 ms apart, give the proxy about five seconds to start accepting.
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      port_ = port;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // This waitpid has already reaped the child. Clearing pid_ keeps the destructor from
      // signalling a number the system may have given to another process.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TinyProxy::~TinyProxy() {
  StopChild(pid_);
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::wstring TinyProxy::Address() const { return L"127.0.0.1:" + std::to_wstring(port_); }

std::string TinyProxy::Log() const { return ReadWholeFile(dir_ / "tinyproxy.log"); }

}  // namespace qrv::test
