// The shipped nginx front (server/nginx-front.conf) run by real nginx before the server: a
// workshop behind one address is served whole, one address is bounded while others go on, and
// what the front answers itself is a 503 with Retry-After that no updater takes for an answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/devices.h"
#include "server_fixture.h"

#if defined(QRV_FRONT_CONFIG) && defined(QRV_UPDATER_PROGRAM)

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// nginx with the shipped configuration, its upstream one instance, in a folder of its own.
class Front {
 public:
  Front(const fs::path& work, int upstreamPort) : work_(work) {
    port_ = FreePort();
    std::string config = ReadAll(QRV_FRONT_CONFIG);
    Replace(&config, "@UPSTREAM@", "127.0.0.1:" + std::to_string(upstreamPort));
    Replace(&config, "@PORT@", std::to_string(port_));
    Replace(&config, "@WORK@", work_.string());
    fs::create_directories(work_);
    std::ofstream(work_ / "nginx.conf") << config;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen((work_ / "stderr").c_str(), "w", stderr);
      ::execlp("nginx", "nginx", "-p", work_.c_str(), "-c", (work_ / "nginx.conf").c_str(), "-g", "daemon off;",
               static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !ready_; ++i) {
      Wire probe(port_);
      ready_ = probe.Ok();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Front() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ready_; }
  int Port() const { return port_; }
  std::string Errors() const { return ReadAll(work_ / "stderr") + ReadAll(work_ / "error.log"); }

 private:
  static void Replace(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text->find(from)) != std::string::npos;) text->replace(at, from.size(), to);
  }
  fs::path work_;
  int port_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool HaveNginx() { return std::system("command -v nginx >/dev/null 2>&1") == 0; }

std::string Form(const std::string& path, const std::string& body, const std::string& cookie = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Login(const std::string& serial, const std::string& password) {
  return Form("/script/update.php", "serial=" + serial + "&pwd=" + password + "&clientversion=340");
}

// One request on a fresh connection from `from`.
WireAnswer Ask(int port, const char* from, const std::string& request) {
  Wire wire(port, from);
  EXPECT_TRUE(wire.Ok()) << from;
  wire.Send(request);
  return wire.ReadAnswer(10000);
}

std::string SessionCookie(const WireAnswer& answer) {
  size_t at = answer.head.find("QRVSESSION=");
  return at == std::string::npos ? "" : answer.head.substr(at, answer.head.find(';', at) - at);
}

// The front's own 503: Retry-After, and a body an updater judges as no answer it knows.
void ExpectFrontBusy(const WireAnswer& answer) {
  EXPECT_EQ(answer.status, 503) << answer.head;
  EXPECT_NE(answer.head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer.head;
  ASSERT_FALSE(answer.body.empty());
  EXPECT_EQ(std::string("LCI").find(answer.body[0]), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.rfind("BF", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.rfind("PDF AT: ", 0), 0u) << answer.body;
}

class NginxFront : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is missing: bash tools/setup.sh";
    // Fewer rounds than a real record, so that a hundred devices register in no time.
    std::vector<DeviceRow> rows;
    for (int i = 0; i < kDevices; ++i) {
      rows.push_back({Serial(i), HashPassword(Password(i), 1000), false, 1});
    }
    std::string error;
    ASSERT_TRUE(repo.OpenState()->PutDevices(rows, &error)) << error;
    // Enough files of a size that every updater keeps its six requests in flight.
    for (int i = 0; i < kFiles; ++i) {
      std::string content(kFileBytes, static_cast<char>('a' + i % 26));
      content += std::to_string(i);
      files["Data/f" + std::to_string(i) + ".bin"] = content;
      repo.Write("card/Data/f" + std::to_string(i) + ".bin", content);
    }
    ServerOptions options;
    options.limits.frontAddresses = {"127.0.0.1"};
    server = std::make_unique<RunningServer>(repo.Root(), options);
    ASSERT_TRUE(server->Ok());
    front = std::make_unique<Front>(repo.Outer() / "nginx", server->Port());
    ASSERT_TRUE(front->Ok()) << front->Errors();
  }

  static std::string Serial(int i) { return "w" + std::to_string(1000 + i); }
  static std::string Password(int i) { return "pw" + std::to_string(i); }

  static constexpr int kDevices = 100;
  static constexpr int kFiles = 30;
  static constexpr size_t kFileBytes = 48 * 1024;
  TempRepo repo;
  std::map<std::string, std::string> files;  // '/'-separated card name -> content
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<Front> front;
};

// A hundred updaters behind one address (all from 127.0.0.1), each up to six requests at once.
TEST_F(NginxFront, AWorkshopBehindOneAddressUpdatesEveryCard) {
  std::vector<fs::path> cards;
  std::vector<pid_t> runs;
  for (int i = 0; i < kDevices; ++i) {
    fs::path card = repo.Outer() / ("card" + std::to_string(i));
    fs::create_directories(card);
    std::ofstream(card / "pass.ini") << "serial=" << Serial(i) << "\npass=" << Password(i) << "\n";
    cards.push_back(card);
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(front->Port());
  for (const fs::path& card : cards) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      if (::chdir(card.c_str()) != 0) _exit(126);
      ::setenv("QRV_UPDATE_SERVER", address.c_str(), 1);
      ::execl(QRV_UPDATER_PROGRAM, QRV_UPDATER_PROGRAM, "b", static_cast<char*>(nullptr));
      _exit(127);
    }
    runs.push_back(pid);
  }
  int failed = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    int status = 0;
    ::waitpid(runs[i], &status, 0);
    bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (const auto& [name, content] : files) {
      whole = whole && ReadAll(cards[i] / name) == content;
    }
    failed += whole ? 0 : 1;
  }
  EXPECT_EQ(failed, 0) << "of " << kDevices << " cards; nginx: " << front->Errors();
}

// 640 requests in flight from one address are all let through; the next one gets the front's
// 503; another address is served meanwhile, and the address itself again once they end.
TEST_F(NginxFront, OneAddressIsBoundedWhileTheOthersAreServed) {
  const std::string cookie = SessionCookie(Ask(front->Port(), "127.0.0.1", Login(Serial(0), Password(0))));
  ASSERT_FALSE(cookie.empty());
  // Each held by a body announced and never sent: in flight at the front and at the server.
  const std::string whole = Form("/script/get.php", "f=0&pad=1", cookie);
  const std::string head = whole.substr(0, whole.find("\r\n\r\n") + 4);
  std::vector<std::unique_ptr<Wire>> holding;
  for (int i = 0; i < 640; ++i) {
    holding.push_back(std::make_unique<Wire>(front->Port(), "127.0.0.1"));
    ASSERT_TRUE(holding.back()->Ok());
    ASSERT_TRUE(holding.back()->Send(head));
  }
  WireAnswer refused;
  for (int attempt = 0; attempt < 40 && refused.status != 503; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    refused = Ask(front->Port(), "127.0.0.1", Form("/script/get.php", "f=0", cookie));
  }
  ExpectFrontBusy(refused);
  int answeredEarly = 0;
  for (const auto& wire : holding) answeredEarly += wire->Readable(0) ? 1 : 0;
  EXPECT_EQ(answeredEarly, 0) << "requests within the bound were answered before their body came";

  WireAnswer other = Ask(front->Port(), "127.0.0.2", Login(Serial(1), Password(1)));
  EXPECT_EQ(other.status, 200);
  ASSERT_FALSE(other.body.empty());
  EXPECT_EQ(other.body[0], 'L');
  WireAnswer file = Ask(front->Port(), "127.0.0.2", Form("/script/get.php", "f=0", SessionCookie(other)));
  EXPECT_EQ(file.body, "BF" + files.begin()->second);

  holding.clear();
  WireAnswer again;
  for (int attempt = 0; attempt < 40 && again.status != 200; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = Ask(front->Port(), "127.0.0.1", Form("/script/get.php", "f=0", cookie));
  }
  EXPECT_EQ(again.body, "BF" + files.begin()->second);
}

// Logins from one address: a burst of 200 passes (100 devices behind it, twice over), a flood
// beyond it is turned away, and another address logs in meanwhile.
TEST_F(NginxFront, LoginsFromOneAddressAreRateBounded) {
  Wire wire(front->Port(), "127.0.0.3");
  ASSERT_TRUE(wire.Ok());
  int accepted = 0;
  WireAnswer lastRefusal;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(wire.Send(Login(Serial(i % kDevices), Password(i % kDevices))));
    WireAnswer answer = wire.ReadAnswer(10000);
    ASSERT_NE(answer.status, 0) << "login " << i;
    if (answer.status == 200 && !answer.body.empty() && answer.body[0] == 'L') {
      ++accepted;
    } else {
      lastRefusal = answer;
    }
  }
  EXPECT_GE(accepted, 201);
  EXPECT_LT(accepted, 300);
  ExpectFrontBusy(lastRefusal);
  WireAnswer other = Ask(front->Port(), "127.0.0.4", Login(Serial(2), Password(2)));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.substr(0, 1), "L");
}

// No instance to reach: every script gets the front's 503, never a login refusal or a list.
TEST_F(NginxFront, WithNoInstanceEveryScriptGetsTheFrontsBusyAnswer) {
  server->Stop();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"file list", Login(Serial(0), Password(0))},
      {"file", Form("/script/get.php", "f=0")},
      {"closing request", Form("/script/get.php", "f=-1")},
      {"manual", Form("/script/manual.php", "serial=" + Serial(0) + "&pwd=" + Password(0))},
      {"log folder", Form("/script/logsetdir.php", "dir=2024")},
  };
  for (const auto& [label, request] : requests) {
    SCOPED_TRACE(label);
    ExpectFrontBusy(Ask(front->Port(), "127.0.0.1", request));
  }
}

}  // namespace
}  // namespace qrv::server::test

#endif
