#include "server_fixture.h"

#include "fleet/devices.h"
#include "fleet/releases.h"
#include "store/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "fleet/devices.h"
#include "support/tls_support_posix.h"

namespace qrv::server::test {

namespace fs = std::filesystem;

TempRepo::TempRepo() {
  // mkdtemp replaces the six X's in place, so the pattern is a writable string that afterwards
  // holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "qrv-server-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  outer_ = pattern;
  root_ = outer_ / "repo";
  // Created up front so that card/, the default tree of Publish, exists even when a test writes no
  // files.
  fs::create_directories(root_ / "card");
}

TempRepo::~TempRepo() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(outer_, ec);
}

void TempRepo::Write(const std::string& relative, const std::string& bytes) const {
  fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempRepo::Read(const std::string& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  // A missing file reads as an empty string, so a test expecting content fails on the comparison.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempRepo::AddDevice(const std::string& serial, const std::string& password) const {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(root_, "", &error);
  // A failed ASSERT leaves this method but not the calling test, which goes on with the failure
  // recorded.
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(DeviceStore(store.get()).Add(serial, password, &error)) << error;
}

std::unique_ptr<Store> TempRepo::OpenState() const {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(root_, "", &error);
  // ASSERT needs a void function, so a failure is recorded here and the caller gets null, which
  // Publish checks for.
  EXPECT_TRUE(store) << error;
  return store;
}

int64_t TempRepo::Publish(const fs::path& tree) const {
  std::unique_ptr<Store> store = OpenState();
  if (!store) {
    return 0;
  }
  PublishReport report =
      qrv::server::Publish(*store, root_, tree.empty() ? root_ / "card" : tree, root_ / "manifest-check.txt");
  EXPECT_TRUE(report.id) << report.error;
  return report.id.value_or(0);
}

std::vector<std::string> TempRepo::AllFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(outer_)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().lexically_relative(outer_).generic_string());
    }
  }
  // Directory iteration has no fixed order; sorting lets two lists be compared directly.
  std::sort(files.begin(), files.end());
  return files;
}

ServerOptions RunningServer::Options(const fs::path& root, ServerLimits limits) {
  ServerOptions options;
  options.root = root;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which Port() reports once the server is bound.
  options.port = 0;
  options.threads = 4;
  options.limits = limits;
  return options;
}

RunningServer::RunningServer(const fs::path& root, ServerLimits limits) : RunningServer(root, Options(root, limits)) {}

RunningServer::RunningServer(const fs::path& root, ServerOptions options)
    : server_([&] {
        // The test's options, on its root and a free loopback port.
        ServerOptions fixed = options;
        const ServerOptions where = Options(root, options.limits);
        fixed.root = where.root;
        fixed.host = where.host;
        fixed.port = where.port;
        fixed.threads = where.threads;
        return fixed;
      }()) {
  std::string error;
  bound_ = server_.Bind(&error);
  EXPECT_TRUE(bound_) << error;
  if (bound_) {
    thread_ = std::thread([this] { server_.Run(); });
  }
}

RunningServer::~RunningServer() { Stop(); }

int RunningServer::AdminPort() const {
  std::string address = server_.AdminAddress();
  // Takes what follows the last colon, so colons inside an address do no harm: "[::1]:8081" gives
  // 8081.
  return address.empty() ? -1 : std::stoi(address.substr(address.rfind(':') + 1));
}

void RunningServer::Stop() {
  server_.Stop();
  // Not joinable when Bind failed or an earlier Stop already joined, so the destructor may follow
  // an explicit Stop.
  if (thread_.joinable()) {
    thread_.join();
  }
}

httplib::Client RunningServer::Client() const {
  httplib::Client client("127.0.0.1", Port());
  client.set_read_timeout(30, 0);
  return client;
}

Device::Device(const RunningServer& server, std::string serial, std::string password)
    : client_(server.Client()), serial_(std::move(serial)), password_(std::move(password)) {}

httplib::Result Device::Form(const std::string& path, const std::string& body, const httplib::Headers& extra) {
  httplib::Headers headers = extra;
  if (!cookie_.empty()) {
    headers.emplace("Cookie", cookie_);
  }
  httplib::Result result = client_.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
  if (result && result->has_header("Set-Cookie")) {
    std::string set = result->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
  }
  return result;
}

httplib::Result Device::Login(const std::string& clientVersion) {
  // Serial and password go in unescaped, so a password with form metacharacters must be passed
  // already percent-encoded.
  return Form("/script/update.php", "serial=" + serial_ + "&pwd=" + password_ + "&clientversion=" + clientVersion);
}

httplib::Result Device::Upload(const std::string& name, const std::string& content) {
  httplib::Headers headers;
  if (!cookie_.empty()) {
    headers.emplace("Cookie", cookie_);
  }
  httplib::MultipartFormDataItems items = {
      {"file", content, "upload.bin", "application/octet-stream"},
      {"name", name, "", ""},
  };
  return client_.Post("/script/logupload.php", headers, items);
}

Wire::Wire(int port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Binding before connecting fixes the source address the server sees; the local port is left at
  // 0 for the system to choose.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Wire::~Wire() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Wire::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process. send may take part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Wire::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Wire::SendUntilAnswered(std::string_view bytes) {
  constexpr size_t kPiece = 16 * 1024;
  while (!bytes.empty() && !Readable(0)) {
    size_t n = std::min(kPiece, bytes.size());
    if (!Send(bytes.substr(0, n))) {
      return;
    }
    bytes.remove_prefix(n);
  }
}

bool Wire::Readable(int timeoutMs) const {
  pollfd entry{fd_, POLLIN, 0};
  // poll also reports end of stream and errors, so true means recv will not block, not that bytes
  // are there.
  return ::poll(&entry, 1, timeoutMs) > 0;
}

bool Wire::ReadMore(int timeoutMs) {
  char buffer[65536];
  if (!Readable(timeoutMs)) {
    return false;
  }
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

WireAnswer Wire::ReadAnswer(int timeoutMs) {
  WireAnswer answer;
  size_t headEnd;
  // pending_ may already hold this answer, read along with the previous one. The timeout applies
  // to each wait, not to the whole answer.
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(timeoutMs)) {
      return answer;
    }
  }
  answer.head = pending_.substr(0, headEnd + 4);
  size_t length = 0;
  std::string lower = answer.head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it. Without the
    // header the length stays 0.
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  while (pending_.size() < headEnd + 4 + length) {
    if (!ReadMore(timeoutMs)) {
      // A cut-off body leaves status at 0 although head is filled, and the bytes stay in pending_.
      return answer;
    }
  }
  answer.body = pending_.substr(headEnd + 4, length);
  pending_.erase(0, headEnd + 4 + length);
  if (answer.head.compare(0, 5, "HTTP/") == 0 && answer.head.size() > 12) {
    // In "HTTP/1.1 200" the status code starts at offset 9.
    answer.status = std::atoi(answer.head.c_str() + 9);
  }
  return answer;
}

bool Wire::ClosedWithin(int timeoutMs) {
  char buffer[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout would make poll wait forever. Bytes that arrive
    // before the close are thrown away.
    if (!Readable(std::max<int>(0, static_cast<int>(left.count())))) {
      return false;
    }
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return true;
    }
  }
}

std::string Wire::ReadRest(int timeoutMs) {
  std::string text = std::move(pending_);
  pending_.clear();
  char buffer[65536];
  while (Readable(timeoutMs)) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

StderrCapture::StderrCapture() {
  // Flushes first so that text buffered before the capture goes to the old stderr, not to the
  // file.
  std::fflush(stderr);
  path_ = (fs::temp_directory_path() / ("qrv-stderr-" + std::to_string(::getpid()))).string();
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  Restore();
  ::unlink(path_.c_str());
}

std::string StderrCapture::Text() {
  // Reading ends the capture: later output goes to the original stderr again.
  Restore();
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void StderrCapture::Restore() {
  // saved_ is -1 once stderr is back, which makes a second call, such as the destructor's after
  // Text(), do nothing.
  if (saved_ < 0) {
    return;
  }
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

CommandRun RunServerCommand(const std::vector<std::string>& args, const std::string& input) {
  std::string pattern = (fs::temp_directory_path() / "qrv-command-XXXXXX").string();
  CommandRun run;
  if (::mkdtemp(pattern.data()) == nullptr) {
    return run;
  }
  const fs::path scratch = pattern;
  const fs::path in = scratch / "stdin";
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  std::ofstream(in, std::ios::binary) << input;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::dup2(::open(in.c_str(), O_RDONLY), STDIN_FILENO);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(QRV_SERVER_PROGRAM)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(QRV_SERVER_PROGRAM, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = qrv::test::ReadWholeFile(out);
  run.errors = qrv::test::ReadWholeFile(err);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return run;
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  for (size_t start = line.find_first_not_of(' '); start != std::string_view::npos;) {
    size_t end = line.find(' ', start);
    words.emplace_back(line.substr(start, end - start));
    start = end == std::string_view::npos ? end : line.find_first_not_of(' ', end);
  }
  return words;
}

std::string Md5(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr);
  // The 16 raw digest bytes, which may include NULs, so the length is passed along.
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep the table index in 0 to 15: 0xd4 gives 'd' (13), then '4'.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace qrv::server::test
