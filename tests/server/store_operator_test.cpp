// The inventory and the uploaded logs as a running server keeps them, on SQLite and on PostgreSQL:
// what the devices did shows in `devices`, and no upload is lost but to a limit that says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fleet/devices.h"
#include "cli/inventory_command.h"
#include "fleet/log_limits.h"
#include "content/log_store.h"
#include "server_fixture.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// 86,400,000, which still fits the int arithmetic on the right.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// Wall-clock milliseconds since the Unix epoch, so the tests can place receive times a chosen
// number of days in the past.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ServerInventory : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = OpenFreshStore(GetParam(), repo.Root(), &database_);
    ASSERT_TRUE(store_);
    std::string error;
    DeviceStore devices(store_.get());
    ASSERT_TRUE(devices.Add("12345", "secret", &error)) << error;
    ASSERT_TRUE(devices.Add("67890", "other", &error)) << error;
    // The root has no release yet, so the first server started publishes card/; a.txt is then file
    // 0 and b.txt file 1.
    repo.Write("card/a.txt", "alpha");
    repo.Write("card/b.txt", "beta");
  }

  // Passing `database_` makes the server use the same database as `store_`; it is empty for
  // SQLite, which lives in the root.
  ServerOptions Options(LogLimits limits = {}) const {
    ServerOptions options;
    options.database = database_;
    options.logLimits = limits;
    options.adminPort = 0;
    return options;
  }

  // A stored upload as the server would have left it: its file and its index row.
  void Seed(const std::string& serial, const std::string& path, const std::string& content, int64_t receivedMs) {
    // `receivedMs` is free to choose, which lets a test store logs of any age. The path also
    // serves as the name the device sent.
    repo.Write("logs/" + serial + "/" + path, content);
    std::string error;
    ASSERT_TRUE(store_->AddLogUpload({serial, path, content.size(), receivedMs, path}, &error)) << error;
  }

  // Every indexed upload has its file with its size, and every file below logs/<serial>/ is indexed.
  void ExpectIndexMatchesDisk(const std::string& serial) {
    std::map<std::string, uint64_t> indexed;
    for (const LogUploadRow& u : Got(store_->LogUploads(serial))) indexed[u.path] = u.bytes;
    std::map<std::string, uint64_t> onDisk;
    fs::path folder = repo.Root() / "logs" / serial;
    if (fs::exists(folder)) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
          onDisk[entry.path().lexically_relative(folder).generic_string()] = entry.file_size();
      }
    }
    EXPECT_EQ(indexed, onDisk) << serial;
  }

  // Members are destroyed in reverse order, so the store closes before the root that may hold its
  // database is removed.
  TempRepo repo;
  std::string database_;
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, ServerInventory, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// The command as an operator runs it; its standard output and exit status.
std::pair<int, std::string> DevicesCommand(const std::string& arguments) {
  CommandRun run = RunServerCommand(Words("devices " + arguments));
  return {run.status, run.out};
}

TEST_P(ServerInventory, RunsAndRefusalsShowInTheDevicesCommand) {
  {
    RunningServer server(repo.Root(), Options());
    ASSERT_TRUE(server.Ok());
    Device device(server, "12345", "secret");
    ASSERT_EQ(device.Login()->status, 200);
    ASSERT_EQ(device.Fetch("0")->status, 200);
    ASSERT_EQ(device.Fetch("1")->status, 200);
    ASSERT_EQ(device.Fetch("9")->status, 404) << "not a file fetched";
    ASSERT_EQ(device.Upload("run.log", "logged")->status, 200);
    ASSERT_EQ(device.Fetch("-1")->body, "OK");
    EXPECT_EQ(Device(server, "12345", "wrong").Login()->status, 403);
    EXPECT_EQ(Device(server, "99999", "any").Login()->status, 403);

    // This one never says its run is over; its file is counted when the server flushes or stops.
    Device silent(server, "67890", "other");
    ASSERT_EQ(silent.Login()->status, 200);
    ASSERT_EQ(silent.Fetch("1")->status, 200);
  }
  int64_t current = Got(store_->CurrentRelease());
  std::string database = database_.empty() ? "" : " --database " + database_;
  auto [status, out] = DevicesCommand("--root " + repo.Root().string() + database + " --format json");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(nlohmann::json::accept(out)) << out;
  nlohmann::json devices = nlohmann::json::parse(out);
  ASSERT_EQ(devices.size(), 2u) << "an unknown serial's refusal adds no device";

  const nlohmann::json& closed = devices[0];
  EXPECT_EQ(closed["serial"], "12345");
  EXPECT_EQ(closed["last_release"], current);
  EXPECT_EQ(closed["last_run"]["files"], 2);
  EXPECT_EQ(closed["last_run"]["closed"], true);
  EXPECT_EQ(closed["last_run"]["state"], "closed");
  EXPECT_EQ(closed["refused_logins"]["since_last_login"], 1);
  EXPECT_TRUE(closed["refused_logins"]["last_ms"].is_number());
  EXPECT_TRUE(closed["first_seen_ms"].is_number());
  EXPECT_GE(closed["last_seen_ms"].get<int64_t>(), closed["first_seen_ms"].get<int64_t>());
  ASSERT_EQ(closed["logs"].size(), 1u);
  EXPECT_EQ(closed["logs"][0]["path"], "run.log");
  EXPECT_EQ(closed["logs"][0]["bytes"], 6);
  EXPECT_EQ(closed["log_bytes"], 6);

  const nlohmann::json& open = devices[1];
  EXPECT_EQ(open["serial"], "67890");
  EXPECT_EQ(open["last_run"]["files"], 1);
  EXPECT_EQ(open["last_run"]["closed"], false);
  EXPECT_EQ(open["last_run"]["state"], "open") << "younger than the idle limit";
  EXPECT_EQ(open["refused_logins"]["last_ms"], nullptr);

  auto [textStatus, text] = DevicesCommand("--root " + repo.Root().string() + database + " 678");
  ASSERT_EQ(textStatus, 0);
  EXPECT_NE(text.find("67890"), std::string::npos) << text;
  EXPECT_EQ(text.find("12345"), std::string::npos) << "filtered out:\n" << text;
  EXPECT_EQ(DevicesCommand("--root " + repo.Root().string() + database + " --format xml").first, 2);
}

// A start time of 0 means there was no run. A closed run stays "closed" at any age, while an open
// one turns "unfinished" at exactly one day, so the limit itself already counts as too old. `now`
// is set to day 100 to keep the start times well above 0.
TEST(InventoryRunState, ByAgeAndClose) {
  const int64_t now = 100 * kDayMs;
  struct Case {
    int64_t startedMs;
    bool closed;
    const char* state;
  };
  const std::vector<Case> cases = {
      {0, false, "none"},
      {now - 1000, true, "closed"},
      {now - 1000, false, "open"},
      {now - kDayMs, false, "unfinished"},
      {now - kDayMs, true, "closed"},
  };
  for (const Case& c : cases) {
    DeviceInventoryRow row;
    row.lastRunStartedMs = c.startedMs;
    row.lastRunClosed = c.closed;
    EXPECT_STREQ(RunState(row, now), c.state) << c.startedMs << " " << c.closed;
  }
}

TEST_P(ServerInventory, SameNamedUploadsAreAllKept) {
  RunningServer server(repo.Root(), Options());
  Device device(server, "12345", "secret");
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Form("/script/logsetdir.php", "dir=d")->status, 200);
  for (const char* content : {"first", "second", "third"}) {
    ASSERT_EQ(device.Upload("c.log", content)->status, 200);
  }
  ASSERT_EQ(device.Upload("noext", "n1")->status, 200);
  ASSERT_EQ(device.Upload("noext", "n2")->status, 200);
  // An index row whose file was removed by hand gives way to the upload that now has that name.
  std::string error;
  ASSERT_TRUE(store_->AddLogUpload({"12345", "d/e.log", 99, Now(), "d/e.log"}, &error)) << error;
  ASSERT_EQ(device.Upload("e.log", "e")->status, 200);

  EXPECT_EQ(repo.Read("logs/12345/d/c.log"), "first");
  EXPECT_EQ(repo.Read("logs/12345/d/c~2.log"), "second");
  EXPECT_EQ(repo.Read("logs/12345/d/c~3.log"), "third");
  EXPECT_EQ(repo.Read("logs/12345/d/noext~2"), "n2");
  EXPECT_EQ(repo.Read("logs/12345/d/e.log"), "e");
  std::map<std::string, std::string> sentAs;
  for (const LogUploadRow& u : Got(store_->LogUploads("12345"))) sentAs[u.path] = u.name;
  EXPECT_EQ(sentAs, (std::map<std::string, std::string>{{"d/c.log", "d/c.log"},
                                                        {"d/c~2.log", "d/c.log"},
                                                        {"d/c~3.log", "d/c.log"},
                                                        {"d/noext", "d/noext"},
                                                        {"d/noext~2", "d/noext"},
                                                        {"d/e.log", "d/e.log"}}));
  EXPECT_EQ(store_->FindLogUpload("12345", "d/e.log")->bytes, 1u);
  ExpectIndexMatchesDisk("12345");
  for (const std::string& f : repo.AllFiles()) EXPECT_EQ(f.find(".upload-"), std::string::npos) << f;
}

TEST_P(ServerInventory, QuotaRemovesTheOldestAndSaysSo) {
  LogLimits limits;
  limits.quotaMb = 1;
  const std::string part(300 * 1024, 'x');
  std::string said;
  std::string metrics;
  {
    RunningServer server(repo.Root(), Options(limits));
    StderrCapture capture;
    Device device(server, "12345", "secret");
    ASSERT_EQ(device.Login()->status, 200);
    for (const char* name : {"a.log", "b.log", "c.log"}) ASSERT_EQ(device.Upload(name, part)->status, 200);
    EXPECT_EQ(store_->LogUploads("12345")->size(), 3u) << "900 KiB is within 1 MB";
    ASSERT_EQ(device.Upload("d.log", part)->status, 200);
    // Another device's logs are not this one's quota.
    Device other(server, "67890", "other");
    ASSERT_EQ(other.Login()->status, 200);
    ASSERT_EQ(other.Upload("o.log", part)->status, 200);
    metrics = httplib::Client("127.0.0.1", server.AdminPort()).Get("/metrics")->body;
    server.Stop();
    said = capture.Text();
  }
  std::vector<std::string> kept;
  for (const LogUploadRow& u : Got(store_->LogUploads("12345"))) kept.push_back(u.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"b.log", "c.log", "d.log"}));
  EXPECT_FALSE(fs::exists(repo.Root() / "logs/12345/a.log"));
  EXPECT_EQ(store_->LogUploads("67890")->size(), 1u);
  EXPECT_NE(said.find("log removed: logs/12345/a.log (307200 bytes): over the device's quota of 1 MB"),
            std::string::npos)
      << said;
  EXPECT_NE(metrics.find("qrv_log_removals_total{reason=\"quota\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("qrv_log_removed_bytes_total{reason=\"quota\"} 307200\n"), std::string::npos);
  ExpectIndexMatchesDisk("12345");
  ExpectIndexMatchesDisk("67890");
}

// Old logs go whether or not their device comes back: the server sweeps them itself.
TEST_P(ServerInventory, RetentionSweepsEveryDevicesOldLogs) {
  const int64_t now = Now();
  Seed("67890", "2020/old.log", "old", now - 3 * kDayMs);
  Seed("67890", "new.log", "new", now - kDayMs);
  Seed("12345", "old.log", "older", now - 5 * kDayMs);
  LogLimits limits;
  limits.retentionDays = 2;
  std::string said;
  {
    StderrCapture capture;
    RunningServer server(repo.Root(), Options(limits));
    auto swept = [&] { return store_->LogUploads("12345")->empty() && store_->LogUploads("67890")->size() == 1; };
    for (int i = 0; i < 2000 && !swept(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.Stop();
    said = capture.Text();
  }
  std::vector<std::string> kept;
  for (const LogUploadRow& u : Got(store_->LogUploads("67890"))) kept.push_back(u.path);
  EXPECT_EQ(kept, std::vector<std::string>{"new.log"});
  EXPECT_TRUE(store_->LogUploads("12345")->empty());
  EXPECT_NE(said.find("log removed: logs/67890/2020/old.log (3 bytes): older than 2 days"), std::string::npos) << said;
  EXPECT_NE(said.find("log removed: logs/12345/old.log (5 bytes): older than 2 days"), std::string::npos) << said;
  ExpectIndexMatchesDisk("67890");
  ExpectIndexMatchesDisk("12345");
}

// Logs a server stored before it kept an index are indexed by the first one that starts, once;
// temporary files, links and folders that are no serial stay out.
TEST_P(ServerInventory, LogsFromBeforeTheIndexAreIndexedOnce) {
  repo.Write("logs/12345/a.log", "aa");
  repo.Write("logs/12345/2012/b.log", "bbb");
  repo.Write("logs/12345/.upload-0123", "partial");
  repo.Write("logs/not a serial/x.log", "x");
  repo.Write("elsewhere.txt", "outside");
  fs::create_symlink(repo.Root() / "elsewhere.txt", repo.Root() / "logs/12345/link.log");
  fs::create_directory_symlink(repo.Root() / "logs/12345/2012", repo.Root() / "logs/12345/loop");
  Seed("12345", "seeded.log", "s", Now());
  std::string error;
  ASSERT_TRUE(store_->RemoveLogUpload("12345", "seeded.log").took());
  ASSERT_TRUE(store_->AddLogUpload({"12345", "seeded.log", 1, 42, "d/seeded.log"}, &error)) << error;
  auto paths = [&] {
    std::map<std::string, std::string> found;
    for (const LogUploadRow& u : Got(store_->LogUploads("12345")))
      found[u.path] = u.name + " " + std::to_string(u.bytes);
    return found;
  };
  { RunningServer server(repo.Root(), Options()); }
  EXPECT_EQ(paths(), (std::map<std::string, std::string>{
                         {"a.log", "a.log 2"}, {"2012/b.log", "2012/b.log 3"}, {"seeded.log", "d/seeded.log 1"}}));
  ASSERT_TRUE(store_->RemoveLogUpload("12345", "a.log").took());
  { RunningServer server(repo.Root(), Options()); }
  EXPECT_EQ(paths().count("a.log"), 0u) << "indexed once, not at every start";

  // A stored log is reached for reading without a link and without leaving the device's folder.
  int fd = OpenStoredLog(repo.Root(), "12345", "2012/b.log");
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  for (const char* path : {"link.log", "loop/b.log", "../12345/a.log", "2012/../a.log", "missing.log"}) {
    int bad = OpenStoredLog(repo.Root(), "12345", path);
    EXPECT_LT(bad, 0) << path;
    if (bad >= 0) ::close(bad);
  }
}

// The limits on their own: what each removes, and that the upload just stored always stays.
TEST_P(ServerInventory, LimitsRemoveByAgeThenOldestFirst) {
  const int64_t now = Now();
  struct Case {
    const char* label;
    LogLimits limits;
    std::vector<std::string> kept;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"none", {0, 0}, {"a", "b", "c", "keep"}, {}},
      {"age", {2, 0}, {"b", "c", "keep"}, {"age"}},
      {"quota", {0, 1}, {"c", "keep"}, {"quota", "quota"}},
      {"both", {2, 1}, {"c", "keep"}, {"age", "quota"}},
      {"the new upload alone is over", {0, 1}, {"keep"}, {"quota", "quota", "quota"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const LogUploadRow& u : Got(store_->LogUploads("12345"))) store_->RemoveLogUpload(u.serial, u.path);
    fs::remove_all(repo.Root() / "logs");
    const size_t big = std::string(c.label) == "the new upload alone is over" ? 2 * 1024 * 1024 : 0;
    Seed("12345", "a", std::string(600 * 1024, 'a'), now - 3 * kDayMs);
    Seed("12345", "b", std::string(600 * 1024, 'b'), now - kDayMs);
    Seed("12345", "c", std::string(600 * 1024, 'c'), now - 1000);
    Seed("12345", "keep", std::string(big ? big : 100, 'k'), now - 2000);
    std::vector<std::string> reasons;
    for (const LogRemoval& r : TrimDeviceLogs(*store_, repo.Root(), "12345", c.limits, now, "keep")) {
      reasons.push_back(r.reason);
    }
    std::vector<std::string> kept;
    for (const LogUploadRow& u : Got(store_->LogUploads("12345"))) kept.push_back(u.path);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(reasons, c.reasons);
    ExpectIndexMatchesDisk("12345");
  }
}

}  // namespace
}  // namespace qrv::server::test
