// Runs through a real squid. A large file cut mid-way: squid drops a Range header on a POST
// (ranges are defined for GET), so only a server that takes the resume point as a form field gets
// the rest alone; any other server sends the whole file again, still a correct one. And a squid
// that strips the updater's Accept-Encoding: the server answers plain, and the file is as listed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "support/tls_support_posix.h"
#include "transport/fault_retry.h"
#include "update/range_server.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

int FreePort() {
  LoopbackServer probe;
  return probe.port();
}

// squid on a free loopback port, in a folder of its own, for one test; `extra` adds lines to
// its configuration.
class Squid {
 public:
  explicit Squid(const std::string& extra = "") {
    dir_ = std::filesystem::temp_directory_path() / ("qrv-squid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Run as root, squid drops to its own user, which must write its logs here.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    port_ = FreePort();
    std::ofstream conf(dir_ / "squid.conf");
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "http_access allow all\n"
         << "cache deny all\n"
         << "pid_filename " << (dir_ / "squid.pid").string() << "\n"
         << "cache_log " << (dir_ / "cache.log").string() << "\n"
         << "access_log " << (dir_ / "access.log").string() << "\n"
         << "coredump_dir " << dir_.string() << "\n"
         << "shutdown_lifetime 0 seconds\n"
         << "dns_nameservers 127.0.0.1\n"
         << extra;
    conf.close();
    const std::string confPath = (dir_ / "squid.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("squid", "squid", "-N", "-f", confPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int waited = 0; waited < 100 && !Accepts(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Squid() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string AccessLog() const {
    std::ifstream log(dir_ / "access.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

 private:
  std::filesystem::path dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedVariable() { saved_ ? setenv(name_, saved_->c_str(), 1) : unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ResumeThroughSquid, ACutFileResumesThroughTheProxyWhenTheServerTakesTheField) {
  ChooseTextTable(1033);
  SetRetryTimingForTesting(RetryTiming{20, 100, 20000});
  const std::string content = Pattern(50 * 1024 * 1024 + 7, 9);
  const size_t cut = 26 * 1024 * 1024;
  const struct {
    const char* label;
    bool offerField;
    size_t served;  // content bytes the server sent in all
  } kCases[] = {
      {"server takes the resume field", true, content.size()},
      {"server knows only Range, which squid drops", false, cut + content.size()},
  };
  Squid squid;
  ASSERT_TRUE(squid.Accepts()) << "squid did not start (bash tools/setup.sh installs it)";
  const ScopedVariable via("http_proxy", squid.Url().c_str());
  const ScopedVariable direct("no_proxy", nullptr);
  const ScopedVariable directUpper("NO_PROXY", nullptr);
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("firmware.bin", "old");
    RangeServer server({{"firmware.bin", content}});
    if (c.offerField) server.OfferResumeField();
    server.CutOnce(0, 2 + cut);
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.BaseUrlW();
    options.runLimitMs = 120000;
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    EXPECT_TRUE(outcome.boxes.empty()) << c.label << ": " << ::testing::PrintToString(outcome.BoxTexts());
    EXPECT_TRUE(card.Read("firmware.bin") == content) << c.label;
    EXPECT_EQ(server.ContentServed(0), c.served) << c.label;
    // Every request went through squid, and none reached the server with a Range header.
    const std::vector<std::string> ranges = server.Ranges(0);
    EXPECT_EQ(ranges, std::vector<std::string>(ranges.size(), "")) << c.label;
    EXPECT_GE(ranges.size(), 2u) << c.label;
  }
  SetRetryTimingForTesting(RetryTiming{0, 0, 0});
  EXPECT_NE(squid.AccessLog().find("POST http://127.0.0.1:"), std::string::npos) << squid.AccessLog();
}

// The real server keeps a compressed form of the file and names zstd in its features, so the
// updater offers it; a squid that strips the offer on the way gets the plain answer, which the
// updater installs as it would any. Beside it the same squid passing the offer on, so the test
// tells a stripped offer from one never made.
TEST(ResumeThroughSquid, AnOfferTheProxyStripsBringsThePlainFile) {
  ChooseTextTable(1033);
  if (!ReferenceServer::Built()) GTEST_SKIP() << "qrv-update-server is not built";
  std::string rows;
  for (int row = 0; row < 20000; ++row) rows += std::to_string(row) + ";part " + std::to_string(row * 7919) + "\n";
  TempCard repository;
  WriteWholeFile(repository.Path() / "card" / "rows.txt", rows);
  WriteWholeFile(repository.Path() / "client" / "version", "340");
  ReferenceServer server(repository.Path());
  ASSERT_TRUE(server.ok());
  const struct {
    const char* label;
    const char* extra;
    bool plain;  // the server sent the file as it stands
  } kCases[] = {
      {"squid passes the offer on", "", false},
      {"squid strips the offer", "request_header_access Accept-Encoding deny all\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Squid squid(c.extra);
    ASSERT_TRUE(squid.Accepts()) << "squid did not start (bash tools/setup.sh installs it)";
    const ScopedVariable via("http_proxy", squid.Url().c_str());
    const ScopedVariable direct("no_proxy", nullptr);
    const ScopedVariable directUpper("NO_PROXY", nullptr);
    const size_t logged = server.RequestLog().size();
    TempCard card;
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.BaseUrl();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    EXPECT_TRUE(outcome.boxes.empty()) << ::testing::PrintToString(outcome.BoxTexts());
    EXPECT_TRUE(card.Read("rows.txt") == rows);
    const std::vector<std::string> log = server.RequestLog();
    ASSERT_GT(log.size(), logged + 1);
    // The file's request, the first after the list: its answer's bytes as the server logged them.
    const std::string& get = log[logged + 1];
    const size_t at = get.find("/script/get.php 200 ");
    ASSERT_NE(at, std::string::npos) << get;
    const uint64_t sent = std::stoull(get.substr(at + 20));
    if (c.plain) {
      EXPECT_EQ(sent, rows.size() + 2);
    } else {
      EXPECT_LT(sent, rows.size() / 3);
    }
    EXPECT_NE(squid.AccessLog().find("POST http://127.0.0.1:"), std::string::npos) << squid.AccessLog();
  }
}

}  // namespace
}  // namespace qrv::test
