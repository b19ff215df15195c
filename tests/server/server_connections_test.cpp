// How connections end: when the client has closed its side, when the server stops, and how many
// one address may hold (a trusted front excepted).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <future>
#include <thread>

#include "server_fixture.h"

namespace qrv::server::test {
namespace {

using namespace std::chrono_literals;

const std::string kClientRequest = "GET /client/qrv-i.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class ServerConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Write("card/a.txt", "a");
    repo.Write("client/qrv-i.exe", "MZ client");
  }
  TempRepo repo;
};

// The header deadline is long here, so only noticing the closed side can end the connection soon.
TEST_F(ServerConnections, ClientThatClosedItsSideIsLetGoOnceAnswered) {
  ServerLimits limits;
  limits.headerDeadlineSeconds = 30;
  RunningServer server(repo.Root(), limits);
  for (bool closeSide : {false, true}) {
    SCOPED_TRACE(closeSide ? "sending side closed" : "sending side open");
    Wire wire(server.Port());
    ASSERT_TRUE(wire.Send(kClientRequest));
    if (closeSide) {
      wire.ShutdownWrite();
    }
    EXPECT_EQ(wire.ReadAnswer(5000).body, "MZ client");
    EXPECT_EQ(wire.ClosedWithin(2000), closeSide);
  }
}

// A client that closes its side before its request is whole can never finish it: the connection
// goes at once, not at the header deadline or the silence limit.
TEST_F(ServerConnections, ClientThatClosedItsSideMidRequestIsLetGoAtOnce) {
  ServerLimits limits;
  limits.headerDeadlineSeconds = 30;
  RunningServer server(repo.Root(), limits);
  const std::string form =
      "POST /script/update.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"request line unfinished", "GET /client/qrv-i"},
      {"headers unfinished", "GET /client/qrv-i.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"body shorter than its length", form + "Content-Length: 100\r\n\r\nserial=1"},
      {"chunked body unfinished", form + "Transfer-Encoding: chunked\r\n\r\n8\r\nserial=1\r\n"},
  };
  for (const Case& c : cases) {
    // The end of the stream may come with the last bytes or after the server has read them.
    for (bool pause : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pause ? ", closed later" : ", closed with the bytes"));
      Wire wire(server.Port());
      ASSERT_TRUE(wire.Send(c.sent));
      if (pause) {
        std::this_thread::sleep_for(100ms);
      }
      wire.ShutdownWrite();
      EXPECT_TRUE(wire.ClosedWithin(1500));
    }
  }
}

TEST_F(ServerConnections, PerAddressBoundSparesATrustedFront) {
  ServerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  limits.frontAddresses = {"127.0.0.5"};
  RunningServer server(repo.Root(), limits);
  struct Case {
    const char* from;
    size_t served;
  };
  for (Case c : {Case{"127.0.0.5", 6}, Case{"127.0.0.6", 2}}) {
    SCOPED_TRACE(c.from);
    std::vector<std::unique_ptr<Wire>> wires;
    size_t served = 0;
    for (int i = 0; i < 6; ++i) {
      wires.push_back(std::make_unique<Wire>(server.Port(), c.from));
      wires.back()->Send(kClientRequest);
    }
    for (auto& wire : wires) {
      served += wire->ReadAnswer(3000).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, c.served);
  }
}

// A stop finishes the answer a slow client is still reading, but takes no new connection.
TEST_F(ServerConnections, StopFinishesAnswersInFlightAndAcceptsNoMore) {
  std::string big(8 * 1024 * 1024, 'x');
  repo.Write("client/big.bin", big);
  RunningServer server(repo.Root());
  int port = server.Port();
  Wire reader(port);
  ASSERT_TRUE(reader.Send("GET /client/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(reader.Readable(5000));
  auto stopped = std::async(std::launch::async, [&server] { server.Stop(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "stopped with an answer in flight";
  Wire late(port);
  EXPECT_TRUE(!late.Ok() || !late.Send(kClientRequest) || late.ClosedWithin(3000));
  WireAnswer answer = reader.ReadAnswer(10000);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), big.size());
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// Reads `wanted` bytes of the answer to `request` through a small receive buffer, then closes
// with the rest unread (a reset); whether all of them came.
bool ReadPartThenCut(int port, const std::string& request, size_t wanted) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; got < wanted && (n = ::recv(fd, buffer, std::min(sizeof buffer, wanted - got), 0)) > 0;) {
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return got == wanted;
}

// A file answer the client stops reading part-way is logged and counted with the bytes that went
// out, not with the length that was queued.
TEST_F(ServerConnections, ACutAnswerIsLoggedWithTheBytesSent) {
  constexpr size_t kFile = 16 * 1024 * 1024;
  constexpr size_t kRead = 1024 * 1024;
  repo.Write("client/big.bin", std::string(kFile, 'x'));
  StderrCapture capture;
  ServerOptions options;
  options.adminPort = 0;
  RunningServer server(repo.Root(), options);
  ASSERT_TRUE(ReadPartThenCut(server.Port(), "GET /client/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kRead));
  std::smatch logged;
  const std::regex line("GET /client/big\\.bin (\\d+) (\\d+) \\d+ms");
  std::string log;
  for (int i = 0; i < 250 && !std::regex_search(log, logged, line); ++i) {
    std::this_thread::sleep_for(20ms);
    log = capture.Text();
  }
  ASSERT_FALSE(logged.empty()) << log;
  EXPECT_EQ(logged[1], "200");
  uint64_t bytes = std::stoull(logged[2]);
  // What the client's side acknowledged: about what it read, less what its last delayed
  // acknowledgement left out (a segment or two, large on loopback), plus what its small buffer took.
  EXPECT_GE(bytes, kRead - 256 * 1024);
  EXPECT_LE(bytes, kRead + 512 * 1024);
  auto metrics = httplib::Client("127.0.0.1", server.AdminPort()).Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("qrv_sent_bytes_total " + std::to_string(bytes) + "\n"), std::string::npos)
      << metrics->body;
}

// A transfer cut off part-way is resumed with the rest of the answer; what cannot be resumed is
// answered whole, as by a server that ignores ranges.
TEST_F(ServerConnections, RangesOfAWholeFileAnswer) {
  repo.Write("client/digits.bin", "0123456789");
  RunningServer server(repo.Root());
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=4-", 206, "456789", "bytes 4-9/10"}, {"bytes=0-", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},   {"bytes=8-99", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},    {"bytes=10-", 416, "Range not satisfiable", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},        {"bytes=1-2,4-5", 200, "0123456789", ""},
      {"items=1-", 200, "0123456789", ""},         {"bytes=x-", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = server.Client().Get("/client/digits.bin", {{"Range", c.range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
  }
}

// The file answer of get.php is "BF" and the content; a device resuming after n content bytes
// asks for the answer from n + 2 on.
TEST_F(ServerConnections, FileAnswerResumesFromARange) {
  repo.AddDevice("12345", "secret");
  repo.Write("card/a.txt", "abcdefghij");
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  ASSERT_EQ(device.Login()->status, 200);
  auto rest = server.Client().Post("/script/get.php", {{"Cookie", device.Cookie()}, {"Range", "bytes=6-"}}, "f=0",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(rest->body, "efghij");
  EXPECT_EQ(rest->get_header_value("Content-Range"), "bytes 6-11/12");
  EXPECT_EQ(device.Fetch("0")->body, "BFabcdefghij") << "without a range the answer is whole";
}

// The list answer says the server takes the resume point as the form field "from", which a proxy
// passes on with the POST where it may drop Range; the field wins over a header.
TEST_F(ServerConnections, FileAnswerResumesFromTheFormField) {
  repo.AddDevice("12345", "secret");
  repo.Write("card/a.txt", "abcdefghij");
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto list = device.Login();
  ASSERT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("X-Qrv-Features"), "resume, outcome, zstd, delta");
  const struct {
    const char* body;
    const char* rangeHeader;
    int status;
    const char* answer;
    const char* contentRange;
  } kCases[] = {
      {"f=0&from=6", "", 206, "efghij", "bytes 6-11/12"},
      {"f=0&from=6", "bytes=2-", 206, "efghij", "bytes 6-11/12"},
      {"f=0&from=12", "", 416, "Range not satisfiable", "bytes */12"},
      {"f=0&from=x", "", 200, "BFabcdefghij", ""},
  };
  for (const auto& c : kCases) {
    httplib::Headers headers = {{"Cookie", device.Cookie()}};
    if (*c.rangeHeader != '\0') headers.emplace("Range", c.rangeHeader);
    auto answer = server.Client().Post("/script/get.php", headers, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, c.status) << c.body << " " << c.rangeHeader;
    EXPECT_EQ(answer->body, c.answer) << c.body << " " << c.rangeHeader;
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange) << c.body;
  }
}

}  // namespace
}  // namespace qrv::server::test
