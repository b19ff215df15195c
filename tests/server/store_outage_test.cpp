// The database failing under a running server, on SQLite and on a real PostgreSQL that the test
// stops and starts: the devices are told to come back later, never that their password is wrong,
// a closing request is answered OK only once it is recorded, and the operator sees why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/update_server.h"
#include "fleet/devices.h"
#include "fleet/releases.h"
#include "fleet/rollouts.h"
#include "fleet/sessions.h"
#include "store/password_record.h"
#include "server_fixture.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSerial[] = "12345";
constexpr char kPassword[] = "right-password-1";

// SQLite has no server to stop: another connection takes the tables the scripts read aside (and
// back), so every statement on them fails inside the running server as on a broken database.
bool RenameSqliteTables(const fs::path& root, bool away, const std::vector<const char*>& tables) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open((root / "state.db").c_str(), &db) == SQLITE_OK;
  sqlite3_busy_timeout(db, 10000);
  for (const char* table : tables) {
    std::string from = away ? table : std::string(table) + "_away";
    std::string to = away ? std::string(table) + "_away" : table;
    std::string sql = "ALTER TABLE " + from + " RENAME TO " + to;
    char* error = nullptr;
    if (ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      ok = false;
    }
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return ok;
}

class Outage : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::unique_ptr<Store> store = OpenFreshStore(GetParam(), repo.Root(), &database_);
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(DeviceStore(store.get()).Add(kSerial, kPassword, &error)) << error;
    repo.Write("card/a.txt", "alpha");
  }
  void TearDown() override {
    if (down_) Restore();
  }

  ServerOptions Options() const {
    ServerOptions options;
    options.database = database_;
    options.adminPort = 0;
    return options;
  }
  // PostgreSQL stops; SQLite's `tables` are taken aside.
  void TakeDown(std::initializer_list<const char*> tables = {"devices", "sessions", "current_release"}) {
    tables_ = tables;
    down_ = GetParam() == Backend::kPostgres ? StopPostgres() : RenameSqliteTables(repo.Root(), true, tables_);
    ASSERT_TRUE(down_);
  }
  void Restore() {
    bool back = GetParam() == Backend::kPostgres ? StartPostgres() : RenameSqliteTables(repo.Root(), false, tables_);
    down_ = !back;
    ASSERT_TRUE(back);
  }

  TempRepo repo;
  std::string database_;
  bool down_ = false;
  std::vector<const char*> tables_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Outage, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

// The value of one series in a Prometheus text page, or -1 when it is absent.
double Series(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

std::string Metrics(const RunningServer& server) {
  httplib::Client admin("127.0.0.1", server.AdminPort());
  // A scrape while the database is away is answered at once, not after the store's reconnect wait.
  admin.set_read_timeout(3, 0);
  httplib::Result page = admin.Get("/metrics");
  return page ? page->body : "";
}

// A 503 the updater takes for neither a login refusal ('I') nor a list, a file or "OK".
void ExpectComeBackLater(const httplib::Result& answer, const std::string& what) {
  ASSERT_TRUE(answer) << what;
  EXPECT_EQ(answer->status, 503) << what << ": " << answer->body;
  EXPECT_TRUE(answer->has_header("Retry-After")) << what;
  EXPECT_GE(answer->body.size(), 2u) << what;
  EXPECT_NE(answer->body.substr(0, 1), "I") << what << ": " << answer->body;
  EXPECT_NE(answer->body.substr(0, 1), "L") << what;
  EXPECT_NE(answer->body.substr(0, 2), "BF") << what;
  EXPECT_NE(answer->body, "OK") << what;
}

TEST_P(Outage, ARightPasswordWhileTheDatabaseIsDownIsNoRefusal) {
  StderrCapture log;
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  {
    Device before(server, kSerial, kPassword);
    ASSERT_EQ(before.Login()->status, 200) << "the server works before the outage";
  }
  ASSERT_EQ(Series(Metrics(server), "qrv_current_release"), 1);
  TakeDown();
  for (const char* password : {kPassword, "a-wrong-password"}) {
    Device device(server, kSerial, password);
    ExpectComeBackLater(device.Login(), std::string("update.php with ") + password);
  }
  Device manual(server, kSerial, kPassword);
  ExpectComeBackLater(manual.Form("/script/manual.php", std::string("serial=") + kSerial + "&pwd=" + kPassword),
                      "manual.php");
  std::string page = Metrics(server);
  EXPECT_EQ(Series(page, "qrv_errors_total{reason=\"database\"}"), 3) << page;
  EXPECT_LE(Series(page, "qrv_logins_total{result=\"refused\"}"), 0) << "no login was refused:\n" << page;
  // A release the store cannot name is no release 0.
  EXPECT_EQ(Series(page, "qrv_current_release"), -1) << page;
  Restore();
  // A restart's broken connections may fail a request or two; none of them may be a refusal.
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    Device device(server, kSerial, kPassword);
    httplib::Result answer = device.Login();
    ASSERT_TRUE(answer);
    status = answer->status;
    if (status != 200) ExpectComeBackLater(answer, "while the database comes back");
  }
  EXPECT_EQ(status, 200) << "the right password logs in again";
  EXPECT_EQ(Series(Metrics(server), "qrv_current_release"), 1);
  server.Stop();
  std::string text = log.Text();
  EXPECT_NE(text.find("unavailable (device 12345): the database failed: "), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "a password in the log";
  EXPECT_EQ(text.find("a-wrong-password"), std::string::npos) << "a password in the log";
}

TEST_P(Outage, AClosingRequestThatCannotBeRecordedIsNotOk) {
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  Device device(server, kSerial, kPassword);
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Fetch("0")->status, 200);
  TakeDown();
  ExpectComeBackLater(device.Fetch("-1"), "the closing request while the database is down");
  Restore();
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    httplib::Result answer = device.Fetch("-1");
    ASSERT_TRUE(answer);
    status = answer->status;
    if (status != 200) ExpectComeBackLater(answer, "while the database comes back");
  }
  ASSERT_EQ(status, 200) << "the run is closed once the database is back";
  std::string error;
  std::unique_ptr<Store> inventory = OpenStore(repo.Root(), database_, &error);
  ASSERT_TRUE(inventory) << error;
  DeviceInventoryRow row = Got(inventory->FindDeviceInventory(kSerial));
  EXPECT_TRUE(row.lastRunClosed) << "the run is closed";
  EXPECT_EQ(row.lastRunFiles, 1u) << "with the file fetched before the outage";
  EXPECT_EQ(device.Fetch("0")->status, 403) << "and its session is over";
}

TEST_P(Outage, TheConsoleSaysTheDatabaseFailedNotThatThePasswordIsWrong) {
  {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(repo.Root(), database_, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->SetAdminPassword(HashPassword("operator-password-1"), &error)) << error;
  }
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  httplib::Client admin("127.0.0.1", server.AdminPort());
  admin.set_read_timeout(30, 0);
  TakeDown();
  // SQLite keeps the operator's password in a table the outage leaves: take that one too.
  if (GetParam() == Backend::kSqlite) ASSERT_TRUE(RenameSqliteTables(repo.Root(), true, {"settings"}));
  httplib::Result answer = admin.Post("/login", "password=operator-password-1", "application/x-www-form-urlencoded");
  if (GetParam() == Backend::kSqlite) ASSERT_TRUE(RenameSqliteTables(repo.Root(), false, {"settings"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_TRUE(answer->has_header("Retry-After"));
  EXPECT_EQ(answer->body.find("Wrong password"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->body.find("No operator password"), std::string::npos) << answer->body;
  Restore();
  int status = 0;
  for (int i = 0; i < 20 && status != 303; ++i) {
    answer = admin.Post("/login", "password=operator-password-1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    status = answer->status;
  }
  EXPECT_EQ(status, 303) << "signed in once the database is back";
}

TEST_P(Outage, APruneThatCannotReadTheReleasesRemovesNothing) {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(repo.Root(), database_, &error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(Publish(*store, repo.Root(), repo.Root() / "card", {}).id);
  auto objects = [&] {
    std::vector<std::string> found;
    for (const std::string& file : repo.AllFiles()) {
      if (file.rfind("repo/objects/", 0) == 0) found.push_back(file);
    }
    return found;
  };
  std::vector<std::string> before = objects();
  ASSERT_FALSE(before.empty()) << "the card's object, and its forms where kept";
  // PostgreSQL away fails the list of releases; SQLite without its file lists fails the names.
  TakeDown({"release_files"});
  PruneReport report = Prune(*store, repo.Root(), 1, std::chrono::seconds(0));
  Restore();
  EXPECT_FALSE(report.error.empty());
  EXPECT_EQ(report.objectsRemoved, 0u);
  EXPECT_EQ(objects(), before) << "every object is still there";
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A run's report while the database cannot take it is no "OK": the device is told to come back,
// and the same report then is taken once. A login whose release cannot be chosen (SQLite: the
// rollouts away) is no "nothing to offer" either.
TEST_P(Outage, AReportWhileTheDatabaseIsDownIsTakenOnceWhenItIsBack) {
  StderrCapture log;
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  Device device(server, kSerial, kPassword);
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Fetch("0")->status, 200);
  ASSERT_EQ(device.Fetch("-1")->status, 200);
  const std::string report = "outcome=failed&index=0&reason=t55";
  TakeDown({"device_activity", "rollouts"});
  ExpectComeBackLater(device.Form("/script/report.php", report), "report.php");
  Device again(server, kSerial, kPassword);
  ExpectComeBackLater(again.Login(), "a login while the release cannot be chosen");
  Restore();
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    httplib::Result answer = device.Form("/script/report.php", report);
    ASSERT_TRUE(answer);
    status = answer->status;
    if (status != 200) ExpectComeBackLater(answer, "while the database comes back");
  }
  ASSERT_EQ(status, 200) << "the report is taken once the database is back";
  EXPECT_EQ(device.Form("/script/report.php", report)->status, 409) << "and only once";
  std::string page = Metrics(server);
  EXPECT_EQ(Series(page, "qrv_outcomes_total{kind=\"failed\"}"), 1) << page;
  EXPECT_GE(Series(page, "qrv_errors_total{reason=\"database\"}"), 2) << page;
  std::string error;
  std::unique_ptr<Store> inventory = OpenStore(repo.Root(), database_, &error);
  ASSERT_TRUE(inventory) << error;
  DeviceInventoryRow row = Got(inventory->FindDeviceInventory(kSerial));
  EXPECT_EQ(row.lastOutcome, "failed");
  EXPECT_EQ(row.lastOutcomeReason, "t55");
  server.Stop();
  std::string text = log.Text();
  EXPECT_NE(text.find("the outcome was not recorded: "), std::string::npos) << text;
  if (GetParam() == Backend::kSqlite) {
    // PostgreSQL down fails the password check first; SQLite fails only the choice of release.
    EXPECT_NE(text.find("no release chosen: "), std::string::npos) << text;
  }
}

// A halt that is due while the database is down is neither lost nor taken twice: the looks that
// cannot read say so in the log, an operator's command fails, and the first look once the
// database is back takes the halt, once.
TEST_P(Outage, ARolloutDecisionWhileTheDatabaseIsDownIsTakenOnceWhenItIsBack) {
  std::string error;
  std::unique_ptr<Store> store = OpenStore(repo.Root(), database_, &error);
  ASSERT_TRUE(store) << error;
  repo.Write("next/a.txt", "beta");
  ASSERT_EQ(Publish(*store, repo.Root(), repo.Root() / "card", {}).id, 1);
  ASSERT_EQ(Publish(*store, repo.Root(), repo.Root() / "next", {}, false).id, 2);
  std::optional<int64_t> rollout = StartRollout(*store, RolloutOptions{2, "", {100}, 80, 0, 1}, NowMs(), &error);
  ASSERT_TRUE(rollout) << error;
  // The member's run, listed the rollout's release, failed.
  SessionStore sessions(*store);
  Found<std::string> token = sessions.Create(kSerial, 2, *rollout);
  ASSERT_TRUE(token.ok()) << token.error();
  ASSERT_EQ(store->RecordOutcome(SessionStore::TokenHash(*token), RunOutcome{"failed", 0, "t55"}, NowMs(), &error),
            OutcomeResult::kRecorded)
      << error;

  StderrCapture log;
  const int64_t idle = kSessionIdle.count();
  TakeDown({"rollouts"});
  EXPECT_TRUE(EvaluateRollout(*store, NowMs(), idle).empty());
  std::string said;
  EXPECT_EQ(OperateRollout(*store, "pause", NowMs(), &said), Operated::kFailed) << said;
  EXPECT_NE(said.find("the database failed"), std::string::npos) << said;
  Restore();
  size_t taken = 0;
  for (int look = 0; look < 20 && taken == 0; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    taken += EvaluateRollout(*store, NowMs(), idle).size();
  }
  ASSERT_EQ(taken, 1u) << "the halt is taken once the database is back";
  EXPECT_TRUE(EvaluateRollout(*store, NowMs(), idle).empty()) << "and never again";
  RolloutRow row = Got(store->FindRollout(*rollout));
  EXPECT_EQ(row.state, kRolloutHalted);
  EXPECT_EQ(ChooseListing(Got(store->Listing(kSerial))).releaseId, 1) << "the failed member goes back";
  std::string text = log.Text();
  EXPECT_NE(text.find("rollouts not looked at, tried again at the next look: the database failed: "), std::string::npos)
      << text;
  EXPECT_EQ(Occurrences(text, "rollout 1 halted: "), 1u) << text;
}

}  // namespace
}  // namespace qrv::server::test
