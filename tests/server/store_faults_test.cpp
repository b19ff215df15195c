// A fleet updating while its database fails under it: PostgreSQL restarted (idle, mid-run, down a
// few seconds) and the operator's commands run from another process under load. No device may
// fail, no login be refused, and what a command changed is seen by the next login.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fleet/releases.h"
#include "server_fixture.h"
#include "store/password_record.h"
#include "store/sql.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPassword[] = "fleet-password";
constexpr int kFiles = 12;

std::string Serial(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "f%04d", number);
  return text;
}

// Release `tag`'s tree: file i holds "<tag>:<i>", so each answer says which release and file it is.
void WriteTree(const TempRepo& repo, const std::string& folder, int tag) {
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%02d.txt", i);
    repo.Write(folder + name, std::to_string(tag) + ":" + std::to_string(i));
  }
}

std::string Describe(const httplib::Result& result) {
  if (!result) return "no answer (" + httplib::to_string(result.error()) + ")";
  return std::to_string(result->status) + " \"" + result->body.substr(0, 60) + "\"";
}

// Devices updating against one server: each logs in, fetches every file of its list and closes
// the run, over and over. What went wrong is kept, and what release each file came from.
class Fleet {
 public:
  explicit Fleet(const RunningServer& server) : server_(server) {}
  ~Fleet() { Stop(); }

  // One run of device `serial`; the release its files came from, or -1 after a failure.
  int Run(Device& device, const std::string& serial) {
    httplib::Result list = device.Login();
    if (!list || list->status != 200) return Fail(serial, "login: " + Describe(list));
    int tag = -1;
    for (int i = 0; i < kFiles; ++i) {
      httplib::Result file = device.Fetch(std::to_string(i));
      if (!file || file->status != 200 || file->body.rfind("BF", 0) != 0) {
        return Fail(serial, "file " + std::to_string(i) + ": " + Describe(file));
      }
      size_t colon = file->body.find(':');
      int from = colon == std::string::npos ? -2 : std::stoi(file->body.substr(2, colon - 2));
      if (file->body.substr(colon + 1) != std::to_string(i) || (tag >= 0 && from != tag)) {
        return Fail(serial, "file " + std::to_string(i) + " of another release or index: " + file->body);
      }
      tag = from;
    }
    httplib::Result closed = device.Fetch("-1");
    if (!closed || closed->status != 200) return Fail(serial, "closing: " + Describe(closed));
    ++runs_;
    return tag;
  }

  void Start(int devices) {
    for (int n = 0; n < devices; ++n) {
      threads_.emplace_back([this, n] {
        Device device(server_, Serial(n), kPassword);
        while (!stop_) Run(device, Serial(n));
      });
    }
  }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stop_ = false;
  }

  int Runs() const { return runs_; }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  int Fail(const std::string& serial, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(serial + " " + what);
    return -1;
  }

  const RunningServer& server_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> runs_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

std::string FirstFew(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < 5; ++i) text += "\n  " + lines[i];
  return text;
}

// The fleet's devices (and the probes logging in between) share one cheaply hashed password.
void RegisterFleet(Store& store, int devices) {
  std::string record = HashPassword(kPassword, 1);
  std::vector<DeviceRow> rows;
  for (int n = 0; n < devices; ++n) rows.push_back({Serial(n), record, false, 0});
  std::string error;
  ASSERT_TRUE(store.PutDevices(rows, &error)) << error;
}

// The whole fleet comes from 127.0.0.1, a connection per request.
ServerOptions FleetOptions(const std::string& database) {
  ServerOptions options;
  options.database = database;
  options.limits.maxConnectionsPerAddress = 1000;
  return options;
}

// The operator's commands from another process while devices update: sessions survive and the
// running instance sees each change at the next login.
class CommandsUnderLoad : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr int kDevices = 50;
  static constexpr int kProbe = kDevices;  // a serial of its own, logging in between commands

  void SetUp() override {
    std::unique_ptr<Store> store = OpenFreshStore(GetParam(), repo_.Root(), &database_);
    ASSERT_TRUE(store);
    RegisterFleet(*store, kDevices + 1);
    WriteTree(repo_, "card", 1);
    WriteTree(repo_, "staging", 2);
    ASSERT_EQ(Publish(*store, repo_.Root(), repo_.Root() / "card", {}).id, 1);
  }

  // The server program's command with the root and database; its exit status, output in `output`.
  int Command(const std::string& arguments, std::string* output) {
    CommandRun run = RunServerCommand(
        Words(arguments + " --root " + repo_.Root().string() + (database_.empty() ? "" : " --database " + database_)));
    *output += run.out + run.errors;
    return run.status;
  }

  TempRepo repo_;
  std::string database_;
};

TEST_P(CommandsUnderLoad, LoseNoSessionAndAreSeenAtOnce) {
  ServerOptions options = FleetOptions(database_);
  auto server = std::make_unique<RunningServer>(repo_.Root(), options);
  ASSERT_TRUE(server->Ok());
  Fleet fleet(*server);
  fleet.Start(kDevices);
  std::this_thread::sleep_for(500ms);

  Device probe(*server, Serial(kProbe), kPassword);
  std::string hashed = HashPassword("imported", 1);
  repo_.Write("import.csv", "i0001," + hashed + "\ni0002," + hashed + "\n");
  struct Step {
    std::string arguments;
    int release;  // what the next login must be listed from
  };
  const Step steps[] = {
      {"publish " + (repo_.Root() / "staging").string(), 2},
      {"make-current 1", 1},
      {"import-devices " + (repo_.Root() / "import.csv").string(), 1},
      {"make-current 2", 2},
      {"prune --keep 1", 2},
  };
  for (const Step& step : steps) {
    std::string output;
    ASSERT_EQ(Command(step.arguments, &output), 0) << step.arguments << ": " << output;
    EXPECT_EQ(fleet.Run(probe, Serial(kProbe)), step.release) << "the login right after " << step.arguments;
    std::this_thread::sleep_for(200ms);
  }
  Device imported(*server, "i0002", "imported");
  httplib::Result login = imported.Login();
  EXPECT_TRUE(login && login->status == 200) << "a device imported by another process: " << Describe(login);
  // A run left open, to be carried on by the next instance.
  ASSERT_EQ(Describe(probe.Login()).substr(0, 3), "200");
  ASSERT_EQ(Describe(probe.Fetch("0")), "200 \"BF2:0\"");
  fleet.Stop();
  EXPECT_TRUE(fleet.Failures().empty()) << fleet.Failures().size() << " failures:" << FirstFew(fleet.Failures());
  EXPECT_GT(fleet.Runs(), kDevices);

  // With the fleet idle: a change is still seen, and what the instance wrote is seen by others.
  WriteTree(repo_, "staging3", 3);
  std::string output;
  ASSERT_EQ(Command("publish " + (repo_.Root() / "staging3").string(), &output), 0) << output;
  Device device(*server, Serial(0), kPassword);
  EXPECT_EQ(fleet.Run(device, Serial(0)), 3);
  output.clear();
  ASSERT_EQ(Command("devices --format json " + Serial(0), &output), 0) << output;
  nlohmann::json inventory = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(inventory.is_array() && inventory.size() == 1) << output;
  EXPECT_EQ(inventory[0]["last_release"], 3) << output;
  EXPECT_EQ(inventory[0]["last_run"]["files"], kFiles) << output;
  EXPECT_EQ(inventory[0]["last_run"]["closed"], true) << output;

  // The next instance carries on the open run.
  server.reset();
  RunningServer next(repo_.Root(), options);
  Device resumed(next, Serial(kProbe), kPassword);
  resumed.Cookie() = probe.Cookie();
  EXPECT_EQ(Describe(resumed.Fetch("1")), "200 \"BF2:1\"");
}

INSTANTIATE_TEST_SUITE_P(Backends, CommandsUnderLoad, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// The one fault no real server shows on demand is a connection lost at an exact step of a
// transaction; a scripted connection shows what the pool does then.
enum class Step { kNone, kBegin, kStatement, kCommit };

struct Plan {
  Step failAt = Step::kNone;
  bool lost = false;  // the failure ended the connection
  int failures = 1;   // connections that fail so, one after another; the rest work
  // Asked afterwards, whether a commit cut off committed; none: the database cannot tell.
  std::optional<bool> committed;
};

class ScriptedConnection : public sql::Connection {
 public:
  ScriptedConnection(Plan plan, bool failing, std::vector<std::string>* log)
      : plan_(plan), failing_(failing), log_(log) {}
  sql::Dialect Kind() const override { return sql::Dialect::kPostgres; }
  bool Run(const std::string& statement, const std::vector<sql::Param>&, std::vector<sql::Row>* rows, int64_t*,
           std::string* error) override {
    if (!Step(Step::kStatement, statement, error)) return false;
    if (rows) rows->push_back({std::string("row")});
    return true;
  }
  bool Script(const std::string&, std::string*) override { return true; }
  bool Begin(std::string* error) override { return Step(Step::kBegin, "BEGIN", error); }
  bool Commit(std::string* error) override { return Step(Step::kCommit, "COMMIT", error); }
  void Rollback() override { log_->push_back("ROLLBACK"); }
  bool LockSchema(std::string*) override { return true; }
  bool Healthy() const override { return !lost_; }
  bool Lost() override { return lost_; }
  std::string TransactionId() const override { return "42"; }
  bool Committed(const std::string& transaction, std::optional<bool>* committed, std::string*) override {
    log_->push_back("committed " + transaction + "?");
    *committed = plan_.committed;
    return true;
  }

 private:
  bool Step(enum Step step, const std::string& what, std::string* error) {
    log_->push_back(what);
    if (!failing_ || step != plan_.failAt) return true;
    lost_ = plan_.lost;
    *error = lost_ ? "server closed the connection unexpectedly" : "syntax error";
    return false;
  }
  Plan plan_;
  bool failing_;
  bool lost_ = false;
  std::vector<std::string>* log_;
};

struct PoolCase {
  const char* name;
  bool write;
  Plan plan;
  bool ok;
  std::vector<std::string> log;  // what reached the connections, in order ("open" for each opened)
  // The last step is repeated, pausing between tries, until the reconnect window closes.
  bool untilTheWindowCloses = false;
};

class PoolRetry : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolRetry, TriesAgainOnlyWhatIsSafe) {
  const PoolCase& c = GetParam();
  std::vector<std::string> log;
  int opened = 0;
  sql::Pool pool(
      [&](std::string*) {
        log.push_back("open");
        bool failing = opened++ < c.plan.failures;
        return std::make_unique<ScriptedConnection>(c.plan, failing, &log);
      },
      4, 300ms);
  std::string error;
  bool ok =
      c.write
          ? pool.Write(
                [](sql::Connection& db, std::string* why) { return db.Run("INSERT", {}, nullptr, nullptr, why); },
                &error)
          : pool.Read([](sql::Connection& db, std::string* why) { return db.Run("SELECT", {}, nullptr, nullptr, why); },
                      &error);
  EXPECT_EQ(ok, c.ok) << error;
  EXPECT_EQ(ok, error.empty()) << error;
  if (!c.ok && c.plan.failAt == Step::kCommit && c.plan.lost) {  // told apart from a refusal
    EXPECT_NE(error.find("may or may not"), std::string::npos) << error;
  }
  if (!c.untilTheWindowCloses) {
    EXPECT_EQ(log, c.log);
  } else {
    ASSERT_GE(log.size(), c.log.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(c.log.size())), c.log);
    // 300 ms with pauses of 50, 100, 200 ms: four or five connections, not a busy loop.
    EXPECT_GE(std::count(log.begin(), log.end(), "open"), 4);
    EXPECT_LE(std::count(log.begin(), log.end(), "open"), 5);
  }
}

const PoolCase kPoolCases[] = {
    {"ReadFailsOnceOnALiveConnection", false, {Step::kStatement, false}, true, {"open", "SELECT", "open", "SELECT"}},
    {"ReadFailsTwiceOnLiveConnections",
     false,
     {Step::kStatement, false, 2},
     false,
     {"open", "SELECT", "open", "SELECT"}},
    {"ReadLosesItsConnection", false, {Step::kStatement, true}, true, {"open", "SELECT", "open", "SELECT"}},
    {"ReadLosesEveryConnection", false, {Step::kStatement, true, 1000}, false, {"open", "SELECT"}, true},
    {"WriteRefusedByTheDatabase", true, {Step::kStatement, false}, false, {"open", "BEGIN", "INSERT", "ROLLBACK"}},
    {"WriteLostAtBegin", true, {Step::kBegin, true}, true, {"open", "BEGIN", "open", "BEGIN", "INSERT", "COMMIT"}},
    {"WriteLostBeforeTheCommit",
     true,
     {Step::kStatement, true},
     true,
     {"open", "BEGIN", "INSERT", "open", "BEGIN", "INSERT", "COMMIT"}},
    {"WriteLostDuringTheCommitThatCommitted",
     true,
     {Step::kCommit, true, 1, true},
     true,
     {"open", "BEGIN", "INSERT", "COMMIT", "open", "committed 42?"}},
    {"WriteLostDuringTheCommitThatRolledBack",
     true,
     {Step::kCommit, true, 1, false},
     true,
     {"open", "BEGIN", "INSERT", "COMMIT", "open", "committed 42?", "BEGIN", "INSERT", "COMMIT"}},
    {"WriteLostDuringTheCommitUntold",
     true,
     {Step::kCommit, true, 1, std::nullopt},
     false,
     {"open", "BEGIN", "INSERT", "COMMIT", "open", "committed 42?", "open", "committed 42?"},
     true},
    {"WriteCommitRefused", true, {Step::kCommit, false}, false, {"open", "BEGIN", "INSERT", "COMMIT", "ROLLBACK"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PoolRetry, ::testing::ValuesIn(kPoolCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

// A real PostgreSQL ends the session in the middle of a commit: a deferred trigger terminates its
// own backend, the first time only (a sequence is not rolled back). The pool asks the database
// whether it committed and, as it did not, runs it once more.
TEST(PoolOnPostgres, ACommitCutOffIsAskedAfterAndRunOnceMore) {
  std::string url = FreshDatabase(Backend::kPostgres);
  ASSERT_FALSE(url.empty());
  sql::Pool pool([&](std::string* why) { return sql::OpenPostgres(url, why); }, 2);
  std::string error;
  ASSERT_TRUE(pool.Write(
      [](sql::Connection& db, std::string* why) {
        return db.Script(
            "CREATE TABLE taken (n INTEGER); CREATE SEQUENCE commits;"
            " CREATE FUNCTION cut_off() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF nextval('commits') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF;"
            " RETURN NULL; END $$;"
            " CREATE CONSTRAINT TRIGGER cut_off AFTER INSERT ON taken DEFERRABLE INITIALLY DEFERRED"
            " FOR EACH ROW EXECUTE FUNCTION cut_off()",
            why);
      },
      &error))
      << error;
  EXPECT_TRUE(
      pool.Write([](sql::Connection& db,
                    std::string* why) { return db.Run("INSERT INTO taken VALUES (1)", {}, nullptr, nullptr, why); },
                 &error))
      << error;
  std::vector<sql::Row> rows;
  ASSERT_TRUE(pool.Read(
      [&](sql::Connection& db, std::string* why) {
        rows.clear();
        return db.Run("SELECT (SELECT COUNT(*) FROM taken), (SELECT last_value FROM commits)", {}, &rows, nullptr, why);
      },
      &error))
      << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1") << "rows written";
  EXPECT_EQ(rows[0][1], "2") << "commits tried";
}

struct RestartCase {
  const char* name;
  bool midRun;  // the fleet keeps updating through the restart; otherwise it waits idle
  std::chrono::milliseconds down;
};

class PostgresRestart : public ::testing::TestWithParam<RestartCase> {
 protected:
  static constexpr int kDevices = 16;

  void SetUp() override {
    database_ = FreshDatabase(Backend::kPostgres);
    ASSERT_FALSE(database_.empty());
    std::string error;
    std::unique_ptr<Store> store = OpenStore(repo_.Root(), database_, &error);
    ASSERT_TRUE(store) << error;
    RegisterFleet(*store, kDevices);
    WriteTree(repo_, "card", 1);
    ASSERT_TRUE(Publish(*store, repo_.Root(), repo_.Root() / "card", {}).id);
  }

  TempRepo repo_;
  std::string database_;
};

TEST_P(PostgresRestart, NoDeviceFailsAndNoLoginIsRefused) {
  RunningServer server(repo_.Root(), FleetOptions(database_));
  ASSERT_TRUE(server.Ok());
  Fleet fleet(server);
  // Enough devices at once that the pool holds several connections when the database goes.
  fleet.Start(kDevices);
  std::this_thread::sleep_for(1s);
  if (!GetParam().midRun) fleet.Stop();
  ASSERT_TRUE(fleet.Failures().empty()) << "before the restart:" << FirstFew(fleet.Failures());
  int before = fleet.Runs();

  ASSERT_TRUE(StopPostgres());
  std::this_thread::sleep_for(GetParam().down);
  ASSERT_TRUE(StartPostgres());

  if (GetParam().midRun) {
    std::this_thread::sleep_for(2s);
    fleet.Stop();
  } else {
    // One device after another, as the pooled connections the restart killed are handed out.
    for (int n = 0; n < kDevices; ++n) {
      Device device(server, Serial(n), kPassword);
      fleet.Run(device, Serial(n));
    }
  }
  EXPECT_TRUE(fleet.Failures().empty()) << fleet.Failures().size() << " failures:" << FirstFew(fleet.Failures());
  EXPECT_GE(fleet.Runs() - before, kDevices) << "runs after the restart";
}

const RestartCase kRestarts[] = {
    {"IdleThenRestarted", false, 0ms},
    {"RestartedMidRun", true, 0ms},
    {"DownTwoSecondsMidRun", true, 2000ms},
};

INSTANTIATE_TEST_SUITE_P(Restarts, PostgresRestart, ::testing::ValuesIn(kRestarts),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qrv::server::test
