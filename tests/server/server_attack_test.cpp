// Hostile clients: what they send is refused or bounded, and a normal device is still served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "qrvBoundary7MA4YWxk";
// A request a smuggler hides at the end of a body the server refuses.
constexpr char kHidden[] = "GET /client/qrv-i.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string Part(const std::string& name, const std::string& content, bool file) {
  std::string text = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (file) {
    text += "; filename=\"upload.bin\"\r\nContent-Type: application/octet-stream";
  }
  return text + "\r\n\r\n" + content + "\r\n";
}

std::string UploadBody(const std::string& name, const std::string& content) {
  return Part("file", content, true) + Part("name", name, false) + "--" + kBoundary + "--\r\n";
}

std::string Head(const std::string& path, const std::string& cookie, const std::string& type,
                 const std::string& extra) {
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) {
    head += "Cookie: " + cookie + "\r\n";
  }
  return head + "Content-Type: " + type + "\r\n" + extra + "\r\n";
}

std::string MultipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

std::string Chunked(const std::string& body) {
  std::string out;
  constexpr size_t kChunk = 32 * 1024;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    size_t n = std::min(kChunk, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string Gzip(const std::string& bytes) {
  std::string input = (fs::temp_directory_path() / ("qrv-gzip-" + std::to_string(::getpid()))).string();
  {
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(input.c_str(), "wb"), std::fclose);
    std::fwrite(bytes.data(), 1, bytes.size(), out.get());
  }
  std::string compressed;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("gzip -c -9 " + input).c_str(), "r"), ::pclose);
  char buffer[65536];
  size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    compressed.append(buffer, n);
  }
  ::unlink(input.c_str());
  return compressed;
}

class ServerAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.AddDevice("12345", "secret");
    repo.Write("card/a.txt", "a");
    repo.Write("client/version", "340\n");
    repo.Write("client/qrv-i.exe", "MZ new client");
    limits.maxUploadBytes = 1024 * 1024;
    limits.headerDeadlineSeconds = 2;
    limits.maxConnectionsPerAddress = 8;
    limits.maxConnections = 64;
  }

  // A device that has logged in, for requests that need its session.
  std::string LoginCookie(const RunningServer& server) {
    Device device(server, "12345", "secret");
    auto login = device.Login();
    EXPECT_TRUE(login && login->status == 200);
    return device.Cookie();
  }

  // A normal device still gets its file list.
  void ExpectServed(const RunningServer& server) {
    Device device(server, "12345", "secret");
    auto login = device.Login();
    ASSERT_TRUE(login) << "a normal device got no answer";
    EXPECT_EQ(login->status, 200);
    EXPECT_EQ(login->body.substr(0, 1), "L");
  }

  // True when nothing is stored below logs/; the tree is cleared so each row starts empty.
  bool NoLogsStored() const {
    struct Clear {
      const TempRepo& repo;
      ~Clear() { fs::remove_all(repo.Root() / "logs"); }
    } clear{repo};
    for (const std::string& f : repo.AllFiles()) {
      if (f.rfind("repo/logs/", 0) == 0) {
        ADD_FAILURE() << "stored: " << f;
        return false;
      }
    }
    return true;
  }

  TempRepo repo;
  ServerLimits limits;
};

// The cap counts the body as it arrives, whether its length was announced or not.
TEST_F(ServerAttacks, UploadOverTheCapIsRefusedWhateverItsFraming) {
  RunningServer server(repo.Root(), limits);
  std::string cookie = LoginCookie(server);
  const std::string body = UploadBody("big.log", std::string(2 * 1024 * 1024, 'x'));
  struct Case {
    const char* label;
    std::string request;
    int status;  // 0: the connection closes without an answer
  };
  const std::vector<Case> cases = {
      // Past the cap there is no end of the body to read to: the connection is closed.
      {"chunked",
       Head("/script/logupload.php", cookie, MultipartType(), "Transfer-Encoding: chunked\r\n") + Chunked(body), 0},
      {"announced length",
       Head("/script/logupload.php", cookie, MultipartType(),
            "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body,
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Ok());
    wire.SendUntilAnswered(c.request);
    EXPECT_EQ(wire.ReadAnswer(10000).status, c.status);
    EXPECT_TRUE(wire.ClosedWithin(5000));
    EXPECT_TRUE(NoLogsStored());
  }
  ExpectServed(server);
}

// An encoded body would be stored inflated, past any cap counted on the wire: refused.
TEST_F(ServerAttacks, EncodedUploadsAreRefused) {
  RunningServer server(repo.Root(), limits);
  std::string cookie = LoginCookie(server);
  struct Case {
    const char* label;
    std::string extra;
    std::string body;
  };
  const std::string small = Gzip(UploadBody("small.log", "hello"));
  const std::string bomb = Gzip(UploadBody("bomb.log", std::string(8 * 1024 * 1024, '\0')));
  ASSERT_LT(bomb.size(), limits.maxUploadBytes);
  const std::vector<Case> cases = {
      {"gzip", "Content-Encoding: gzip\r\n", small},
      {"gzip inflating past the cap", "Content-Encoding: gzip\r\n", bomb},
      {"gzip, chunked", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Chunked(bomb)},
      {"transfer coding gzip", "Transfer-Encoding: gzip, chunked\r\n", Chunked(small)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string extra = c.extra;
    if (extra.find("Transfer-Encoding") == std::string::npos) {
      extra += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Ok());
    wire.SendUntilAnswered(Head("/script/logupload.php", cookie, MultipartType(), extra) + c.body);
    WireAnswer answer = wire.ReadAnswer(10000);
    EXPECT_GE(answer.status, 400) << answer.head;
    EXPECT_TRUE(NoLogsStored());
  }
  ExpectServed(server);
}

// After refusing a request, the server must not take the rest of its body for a new request:
// it closes the connection, or reads the body to its announced end and answers once.
TEST_F(ServerAttacks, RefusedBodyIsNeverReadAsARequest) {
  RunningServer server(repo.Root(), limits);
  std::string cookie = LoginCookie(server);
  struct Case {
    const char* label;
    std::string path;
    std::string type;
    std::string refusedPart;  // the server answers once it has read this
  };
  const std::vector<Case> cases = {
      {"form over its limit", "/script/update.php", "application/x-www-form-urlencoded",
       "serial=12345&pwd=secret&x=" + std::string(80 * 1024, 'a')},
      {"upload with a second file part", "/script/logupload.php", MultipartType(),
       Part("file", "one", true) + Part("file", "two", true)},
      {"multipart sent as a form", "/script/get.php", MultipartType(), Part("f", "0", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Ok());
    size_t length = c.refusedPart.size() + std::string(kHidden).size();
    wire.Send(Head(c.path, cookie, c.type, "Content-Length: " + std::to_string(length) + "\r\n") + c.refusedPart);
    // A server that waits for the announced end only answers once the hidden part is in.
    WireAnswer first = wire.ReadAnswer(1500);
    wire.Send(kHidden);
    std::string all = first.head + first.body + wire.ReadRest(1500);
    std::vector<int> statuses;
    for (size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
      statuses.push_back(std::atoi(all.c_str() + at + 9));
    }
    ASSERT_LE(statuses.size(), 1u) << "hidden request answered:\n" << all;
    if (!statuses.empty()) {
      EXPECT_GE(statuses[0], 400) << all;
    }
  }
}

// Form scripts take form bodies; a multipart body is a client error, and the answer says
// nothing about how the server is built.
TEST_F(ServerAttacks, MultipartWhereAFormIsExpected) {
  RunningServer server(repo.Root(), limits);
  std::string cookie = LoginCookie(server);
  const std::string body = Part("serial", "12345", false) + Part("pwd", "secret", false) + Part("f", "0", false) +
                           Part("dir", "a", false) + "--" + kBoundary + "--\r\n";
  for (const char* path : {"/script/update.php", "/script/get.php", "/script/logsetdir.php", "/script/manual.php"}) {
    SCOPED_TRACE(path);
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Ok());
    wire.Send(Head(path, cookie, MultipartType(), "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    WireAnswer answer = wire.ReadAnswer(10000);
    EXPECT_EQ(answer.status, 400) << answer.head;
    for (const char* leak : {"exception", "bad_function_call", "std::", "what"}) {
      EXPECT_EQ(answer.head.find(leak), std::string::npos) << answer.head;
      EXPECT_EQ(answer.body.find(leak), std::string::npos) << answer.body;
    }
  }
}

// A request path decodes to any byte; the log shows it escaped, on the request's own line.
TEST_F(ServerAttacks, RequestLogEscapesControlBytes) {
  const std::vector<std::string> escapes = {"%0A", "%0D", "%0D%0A", "%1B[31m", "%7F", "%09"};
  StderrCapture capture;
  {
    RunningServer server(repo.Root(), limits);
    for (const std::string& escape : escapes) {
      Wire wire(server.Port());
      ASSERT_TRUE(wire.Ok());
      wire.Send("GET /client/x" + escape + "FORGED HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(wire.ReadAnswer(10000).status, 404) << escape;
    }
  }
  std::string log = capture.Text();
  size_t requestLines = 0;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    for (unsigned char c : line) {
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte in log line: " << line;
    }
    if (line.find("FORGED") != std::string::npos) {
      EXPECT_NE(line.find(" GET /client/x"), std::string::npos) << "forged line: " << line;
      ++requestLines;
    }
  }
  EXPECT_EQ(requestLines, escapes.size()) << log;
}

// Many idle connections and slow header senders from one address hold no more than that
// address's share, and never keep a device on another address from being answered.
TEST_F(ServerAttacks, NormalClientAnsweredWhileIdleAndTricklingConnectionsAreHeld) {
  limits.maxConnections = 1000;
  limits.headerDeadlineSeconds = 60;
  RunningServer server(repo.Root(), limits);
  std::vector<std::unique_ptr<Wire>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Wire>(server.Port(), "127.0.0.2"));
  }
  std::vector<std::unique_ptr<Wire>> trickling;
  for (int i = 0; i < 16; ++i) {
    trickling.push_back(std::make_unique<Wire>(server.Port(), "127.0.0.2"));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string request = "POST /script/update.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t at = 0; !stop && at < request.size(); ++at) {
      for (auto& wire : trickling) {
        wire->Send(request.substr(at, 1));
      }
      for (int i = 0; i < 20 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ExpectServed(server);
  stop = true;
  trickle.join();

  size_t open = 0;
  for (auto* group : {&idle, &trickling}) {
    for (auto& wire : *group) {
      if (wire->Ok() && !wire->ClosedWithin(0)) {
        ++open;
      }
    }
  }
  EXPECT_LE(open, limits.maxConnectionsPerAddress);
}

// Headers that never end are cut off; connections from many addresses are bounded in number.
TEST_F(ServerAttacks, ConnectionsAreBoundedInTimeAndNumber) {
  RunningServer server(repo.Root(), limits);
  // One byte every 300 ms keeps any idle time-out at bay; only a deadline on the headers ends it.
  Wire slow(server.Port(), "127.0.0.3");
  ASSERT_TRUE(slow.Ok());
  const std::string request = "POST /script/update.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX: ";
  bool cut = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits.headerDeadlineSeconds + 4);
  for (size_t at = 0; std::chrono::steady_clock::now() < until; ++at) {
    if (!slow.Send(at < request.size() ? request.substr(at, 1) : "x") || slow.ClosedWithin(300)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "headers trickled past the deadline and the connection stayed";

  ExpectServed(server);

  // Each from an address of its own, so only the total bound applies; all are held open, and
  // kept past their answers by a long deadline.
  ServerLimits held = limits;
  held.headerDeadlineSeconds = 60;
  RunningServer crowded(repo.Root(), held);
  std::vector<std::unique_ptr<Wire>> wires;
  for (int i = 0; i < 200; ++i) {
    std::string from = "127.0.1." + std::to_string(i + 1);
    wires.push_back(std::make_unique<Wire>(crowded.Port(), from.c_str()));
    wires.back()->Send("GET /client/qrv-i.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  size_t answered = 0;
  for (auto& wire : wires) {
    if (wire->ReadAnswer(answered < limits.maxConnections ? 5000 : 20).status == 200) {
      ++answered;
    }
  }
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, limits.maxConnections);
}

// The operator's address has the same kinds of bound: one client trickling header lines on every
// connection it can open neither takes /health away from a load balancer nor holds on past the
// header deadline.
TEST_F(ServerAttacks, OneClientCannotTakeTheAdminAddress) {
  ServerOptions options;
  options.limits = limits;
  options.adminPort = 0;
  RunningServer server(repo.Root(), options);
  ASSERT_GT(server.AdminPort(), 0);
  std::vector<std::unique_ptr<Wire>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Wire>(server.AdminPort(), "127.0.0.7"));
    slow.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& wire : slow) wire->Send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client balancer("127.0.0.1", server.AdminPort());
  balancer.set_connection_timeout(1);
  balancer.set_read_timeout(1);
  int healthy = 0;
  for (int i = 0; i < 10; ++i) {
    auto health = balancer.Get("/health");
    healthy += health && health->status == 200 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(healthy, 10);
  std::this_thread::sleep_for(std::chrono::seconds(limits.headerDeadlineSeconds + 1));
  size_t open = 0;
  for (auto& wire : slow) open += wire->ClosedWithin(0) ? 0 : 1;
  stop = true;
  trickle.join();
  EXPECT_EQ(open, 0u) << "header lines trickled past the deadline";
}

// A body that trickles in below the floor rate is dropped, though it is never silent long enough
// for the idle limit; one that keeps up, even in bursts, is answered.
TEST_F(ServerAttacks, BodiesBelowTheFloorRateAreDropped) {
  limits.bodyWindowSeconds = 1;
  limits.bodyFloorBytesPerSecond = 1000;
  RunningServer server(repo.Root(), limits);
  const std::string body = "serial=12345&pwd=secret&clientversion=340&pad=" + std::string(4000, 'x');
  struct Case {
    const char* what;
    size_t piece;
    int everyMs;
    bool dropped;
  };
  for (Case c : {Case{"10 bytes every 100 ms", 10, 100, true}, Case{"1000 bytes every 400 ms", 1000, 400, false}}) {
    SCOPED_TRACE(c.what);
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Send(Head("/script/update.php", "", "application/x-www-form-urlencoded",
                               "Content-Length: " + std::to_string(body.size()) + "\r\n")));
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Until the server answers or closes, or the time is up.
    while (sent < body.size() && std::chrono::steady_clock::now() < until && wire.Send(body.substr(sent, c.piece))) {
      sent = std::min(body.size(), sent + c.piece);
      if (wire.Readable(c.everyMs)) break;
    }
    EXPECT_EQ(sent < body.size(), c.dropped) << sent << " bytes sent";
    EXPECT_EQ(wire.ReadAnswer(c.dropped ? 100 : 3000).status, c.dropped ? 0 : 200);
    if (c.dropped) {
      EXPECT_TRUE(wire.ClosedWithin(100)) << "the trickle was not cut";
    }
  }
}

// A login from `from`, as a front would pass it on when `realIp` is set.
WireAnswer LoginFrom(int port, const char* from, const std::string& password, const std::string& realIp = "") {
  std::string form = "serial=12345&pwd=" + password + "&clientversion=340";
  std::string extra = "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n";
  if (!realIp.empty()) {
    extra += "X-Real-IP: " + realIp + "\r\n";
  }
  Wire wire(port, from);
  wire.Send(Head("/script/update.php", "", "application/x-www-form-urlencoded", extra) + form);
  return wire.ReadAnswer(5000);
}

// Refused logins are budgeted per address; an address that has spent its budget is answered 503
// with Retry-After, right password or wrong, while right logins never spend any of it.
TEST_F(ServerAttacks, WrongPasswordsFromOneAddressAreHeldOff) {
  ServerOptions options;
  options.limits = limits;
  options.limits.frontAddresses = {"127.0.0.5"};
  options.loginBudget.burst = 3;
  options.loginBudget.refillMs = 60 * 1000;
  options.adminPort = 0;
  RunningServer server(repo.Root(), options);
  struct Step {
    const char* from;
    const char* realIp;
    const char* password;
    int times;
    int status;
  };
  const Step steps[] = {
      // Behind one NAT address: many right logins and a few wrong ones stay within the budget.
      {"127.0.0.8", "", "secret", 40, 200},
      {"127.0.0.8", "", "typo", 2, 403},
      {"127.0.0.8", "", "secret", 40, 200},
      // A guesser spends its budget, then is held off whatever it sends.
      {"127.0.0.9", "", "guess", 3, 403},
      {"127.0.0.9", "", "guess", 5, 503},
      {"127.0.0.9", "", "secret", 1, 503},
      // Other addresses are not held back; a header naming another address counts only from a front.
      {"127.0.0.10", "", "secret", 1, 200},
      {"127.0.0.9", "198.51.100.1", "secret", 1, 503},
      {"127.0.0.5", "203.0.113.9", "guess", 3, 403},
      {"127.0.0.5", "203.0.113.9", "secret", 1, 503},
      {"127.0.0.5", "203.0.113.10", "secret", 1, 200},
      {"127.0.0.8", "", "secret", 1, 200},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(std::string(step.from) + " " + step.realIp + " " + step.password + " #" + std::to_string(i));
      WireAnswer answer = LoginFrom(server.Port(), step.from, step.password, step.realIp);
      ASSERT_EQ(answer.status, step.status) << answer.head << answer.body;
      if (step.status == 503) {
        EXPECT_EQ(answer.body.find("Invalid serial number or password"), std::string::npos);
        std::string head = answer.head;
        size_t at = head.find("\r\nRetry-After: ");
        ASSERT_NE(at, std::string::npos) << head;
        int seconds = std::atoi(head.c_str() + at + 15);
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 60);
      }
    }
  }
  // Held-off logins are counted as such, not as the server's errors.
  auto metrics = httplib::Client("127.0.0.1", server.AdminPort()).Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("qrv_logins_total{result=\"throttled\"} 8\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("qrv_errors_total{reason=\"server\"} 0\n"), std::string::npos) << metrics->body;
}

// Header bytes are held in a bounded buffer: huge headers are refused, not collected.
TEST_F(ServerAttacks, OversizedHeadersAreRefused) {
  RunningServer server(repo.Root(), limits);
  std::string manyShort;
  for (int i = 0; i < 1000000; ++i) {
    manyShort += "X-a: b\r\n";
  }
  struct Case {
    const char* label;
    std::string headers;
  };
  const std::vector<Case> cases = {
      {"a million short headers", manyShort},
      {"one 16 MiB header line", "X-Long: " + std::string(16 * 1024 * 1024, 'a') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Ok());
    wire.SendUntilAnswered("GET /client/qrv-i.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    WireAnswer answer = wire.ReadAnswer(10000);
    EXPECT_NE(answer.status, 200) << "answered as a normal request";
    EXPECT_TRUE(answer.status == 0 || answer.status == 431 || answer.status == 413 || answer.status == 400)
        << answer.head;
  }
  ExpectServed(server);
}

// A link planted anywhere below logs/ is never followed, not even to a folder of the server's.
TEST_F(ServerAttacks, LinksInsideTheLogsTreeAreNotFollowed) {
  struct Case {
    const char* label;
    std::string link;    // below the repository
    std::string target;  // below the outer folder
    std::string dir;     // announced before the upload; empty: none
  };
  const std::vector<Case> cases = {
      {"device folder is a link", "logs/12345", "outside", ""},
      {"announced folder is a link", "logs/12345/2012", "outside", "2012/05"},
      {"deeper folder is a link", "logs/12345/2012/05", "outside", "2012/05"},
      {"device folder links into the repository", "logs/12345", "repo/card", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(repo.Root() / "logs");
    fs::create_directories(repo.Outer() / c.target);
    fs::create_directories((repo.Root() / c.link).parent_path());
    fs::create_directory_symlink(repo.Outer() / c.target, repo.Root() / c.link);

    RunningServer server(repo.Root(), limits);
    Device device(server, "12345", "secret");
    ASSERT_TRUE(device.Login());
    if (!c.dir.empty()) {
      ASSERT_EQ(device.Form("/script/logsetdir.php", "dir=" + c.dir)->status, 200);
    }
    // Taken once the store's files exist: only the upload may change the tree.
    std::vector<std::string> before = repo.AllFiles();
    auto upload = device.Upload("x.log", "planted");
    ASSERT_TRUE(upload);
    EXPECT_NE(upload->status, 200);
    EXPECT_EQ(repo.AllFiles(), before);
  }
}

}  // namespace
}  // namespace qrv::server::test
