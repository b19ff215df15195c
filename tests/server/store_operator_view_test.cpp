// What the operator sees, on SQLite and on PostgreSQL: request lines a machine can read, and the
// admin address's metrics and health, which the devices' address does not serve.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fleet/devices.h"
#include "common/log.h"
#include "server_fixture.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// Each test runs once per backend against a repository of two files, card/a.txt and card/b.txt,
// and one registered device. The tests start their own server, so they can decide when it stops.
class OperatorView : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // This store only serves to register the device. It closes when SetUp returns, and the server
    // later opens the same database through the name left in database_.
    std::unique_ptr<Store> store = OpenFreshStore(GetParam(), repo.Root(), &database_);
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(DeviceStore(store.get()).Add("12345", "secret-pw", &error)) << error;
    repo.Write("card/a.txt", "alpha");
    repo.Write("card/b.txt", "beta");
  }
  // The log settings are shared by the whole process, so a test that switched to JSON must not
  // pass that on to the next.
  void TearDown() override { ConfigureLog(LogFormat::kText, ""); }

  ServerOptions Options() const {
    ServerOptions options;
    options.database = database_;
    // Port 0 lets the system pick a free port; the tests read the real one from AdminPort().
    options.adminPort = 0;
    return options;
  }

  TempRepo repo;
  std::string database_;
};

INSTANTIATE_TEST_SUITE_P(Backends, OperatorView, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A bad line fails the test but is then skipped, because parse would throw on it and hide what
    // the other lines say.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    if (nlohmann::json::accept(line)) {
      lines.push_back(nlohmann::json::parse(line));
    }
  }
  return lines;
}

TEST_P(OperatorView, JsonLinesNameDeviceSessionAndFileButNoSecret) {
  std::string cookie;
  std::string text;
  {
    RunningServer server(repo.Root(), Options());
    // Capture begins after the server is up, so nothing printed during startup lands in the text,
    // where each line must be JSON and carry the instance name.
    StderrCapture capture;
    ConfigureLog(LogFormat::kJson, "east-1");
    Device device(server, "12345", "secret-pw");
    ASSERT_EQ(device.Login()->status, 200);
    // File numbers count from 0, so "1" is card/b.txt. The body is "BF" followed by the content, 2
    // + 4 = 6 bytes, which is the count expected in the log line below.
    ASSERT_EQ(device.Fetch("1")->body, "BFbeta");
    Device stranger(server, "12345", "wrong-pw");
    EXPECT_EQ(stranger.Login()->status, 403);
    Wire wire(server.Port());
    // Sent over a raw connection to put a control byte and a quote into the path. JSON has to
    // escape both, or the line would not parse.
    wire.Send("GET /x\x01y\"z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    wire.ReadAnswer(3000);
    cookie = device.Cookie().substr(device.Cookie().find('=') + 1);
    server.Stop();
    text = capture.Text();
  }
  // An empty cookie would be found at position 0 of the text, and the next check would report a
  // leak that did not happen.
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(text.find(cookie), std::string::npos) << "the cookie reached the log";
  EXPECT_EQ(text.find("secret-pw"), std::string::npos);
  EXPECT_EQ(text.find("wrong-pw"), std::string::npos);

  std::map<std::string, nlohmann::json> byPath;
  std::vector<nlohmann::json> logins;
  for (const auto& line : JsonLines(text)) {
    ASSERT_EQ(line.value("instance", ""), "east-1");
    EXPECT_TRUE(std::regex_match(line.value("time", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    // Both logins use one path, so a map would keep just the later one; they go to a list instead.
    // Lines without a path are not request lines and get no further checks.
    if (line.contains("path")) {
      (line["path"] == "/script/update.php" ? logins.emplace_back(line) : byPath[line["path"]]) = line;
    }
  }
  ASSERT_EQ(logins.size(), 2u);
  // The status tells the two logins apart, so the test does not depend on the order in which their
  // lines were written.
  const auto& ok = logins[0]["status"] == 200 ? logins[0] : logins[1];
  const auto& refused = logins[0]["status"] == 200 ? logins[1] : logins[0];
  EXPECT_EQ(ok["serial"], "12345");
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["serial"], "12345");
  EXPECT_FALSE(refused.contains("session"));

  const auto& get = byPath["/script/get.php"];
  EXPECT_EQ(get["status"], 200);
  EXPECT_EQ(get["bytes"], 6);
  EXPECT_EQ(get["file"], 1);
  EXPECT_EQ(get["client"], "127.0.0.1");
  EXPECT_EQ(get["serial"], "12345");
  EXPECT_TRUE(std::regex_match(get.value("session", ""), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(get["session"], ok["session"]) << "one session, one id";
  EXPECT_GT(get.value("release", 0), 0);
  EXPECT_EQ(get["release"], ok["release"]) << "the file comes from the release the device was listed";
  EXPECT_EQ(byPath["/x\x01y\"z"]["status"], 404) << "a path with control bytes and quotes survives as text";
}

// The value of one series in a Prometheus text page, or -1 when it is absent.
double Series(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // The space after the name is part of the match, so a longer name with the same beginning is
    // passed over. For "qrv_uploads_total 1" the name has 17 characters and the value starts at
    // 18.
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// A series absent until its first event hides that event from increase(); those whose labels are
// known in advance are there, at 0, from the start.
TEST_P(OperatorView, KnownSeriesStartAtZero) {
  RunningServer server(repo.Root(), Options());
  ASSERT_GT(server.AdminPort(), 0);
  auto metrics = httplib::Client("127.0.0.1", server.AdminPort()).Get("/metrics");
  ASSERT_TRUE(metrics);
  std::vector<std::string> series = {"qrv_logins_total{result=\"ok\"}",
                                     "qrv_logins_total{result=\"refused\"}",
                                     "qrv_log_removals_total{reason=\"age\"}",
                                     "qrv_log_removals_total{reason=\"quota\"}",
                                     "qrv_log_removed_bytes_total{reason=\"age\"}",
                                     "qrv_log_removed_bytes_total{reason=\"quota\"}",
                                     "qrv_logins_total{result=\"throttled\"}",
                                     "qrv_uploads_total"};
  for (const char* endpoint : {"update", "get", "logsetdir", "logupload", "manual", "client", "manuals"}) {
    series.push_back(std::string("qrv_request_duration_seconds_count{endpoint=\"") + endpoint + "\"}");
  }
  for (const std::string& name : series) {
    EXPECT_EQ(Series(metrics->body, name), 0) << name << "\n" << metrics->body;
  }
}

TEST_P(OperatorView, AdminAddressServesMetricsAndHealthApartFromDevices) {
  RunningServer server(repo.Root(), Options());
  ASSERT_GT(server.AdminPort(), 0);
  Device device(server, "12345", "secret-pw");
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Fetch("0")->status, 200);
  ASSERT_EQ(device.Fetch("0")->status, 200);
  Device stranger(server, "12345", "nope");
  ASSERT_EQ(stranger.Login()->status, 403);
  ASSERT_EQ(device.Upload("one.log", "12345")->status, 200);

  httplib::Client admin("127.0.0.1", server.AdminPort());
  // A request is counted once its answer is out, which may be just after the client has it.
  std::string page;
  for (int i = 0; i < 500 && Series(page, "qrv_uploads_total") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto metrics = admin.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    page = metrics->body;
  }
  struct Want {
    const char* series;
    double value;
  };
  for (Want w :
       {Want{"qrv_requests_total{endpoint=\"get\",status=\"200\"}", 2},
        Want{"qrv_requests_total{endpoint=\"update\",status=\"403\"}", 1}, Want{"qrv_logins_total{result=\"ok\"}", 1},
        Want{"qrv_logins_total{result=\"refused\"}", 1},
        Want{"qrv_request_duration_seconds_count{endpoint=\"get\"}", 2},
        Want{"qrv_request_duration_seconds_bucket{endpoint=\"get\",le=\"+Inf\"}", 2}, Want{"qrv_uploads_total", 1},
        // Every reason is there from the start, at 0 until its first error.
        Want{"qrv_errors_total{reason=\"database\"}", 0}, Want{"qrv_errors_total{reason=\"storage\"}", 0},
        Want{"qrv_errors_total{reason=\"server\"}", 0}, Want{"qrv_errors_total{reason=\"unanswered\"}", 0}}) {
    EXPECT_EQ(Series(page, w.series), w.value) << w.series << "\n" << page;
  }
  EXPECT_GE(Series(page, "qrv_sent_bytes_total"), 2 * 7);
  EXPECT_EQ(Series(page, "qrv_live_sessions"), 1);
  EXPECT_EQ(Series(page, "qrv_current_release"), 1);
  EXPECT_EQ(Series(page, "qrv_devices_updating{release=\"1\"}"), 1);
  EXPECT_GT(Series(page, "qrv_upload_bytes_total"), 5);

  auto health = admin.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(server.Client().Get("/metrics")->status, 404) << "the devices' address must not serve the admin pages";

  // A shared folder that no longer answers as one makes the instance unhealthy (a plain file in its
  // place, which even root cannot enter).
  fs::rename(repo.Root() / "objects", repo.Root() / "objects.away");
  repo.Write("objects", "");
  auto sick = admin.Get("/health");
  ASSERT_TRUE(sick);
  EXPECT_EQ(sick->status, 503);
  fs::remove(repo.Root() / "objects");
  fs::rename(repo.Root() / "objects.away", repo.Root() / "objects");
  EXPECT_EQ(admin.Get("/health")->status, 200);
  EXPECT_EQ(admin.Get("/script/update.php")->status, 404);
}

}  // namespace
}  // namespace qrv::server::test
