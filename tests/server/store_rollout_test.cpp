// Releasing in waves, on SQLite and on PostgreSQL: how runs report their end, groups and pins,
// which release each login is listed while a rollout advances, halts or is aborted, and two
// instances deciding at once.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fleet/device_import.h"
#include "fleet/releases.h"
#include "fleet/rollouts.h"
#include "server_fixture.h"
#include "store/password_record.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// The waves' pure rules, no database.
TEST(RolloutRules, WavesParseOnlyAsRisingPercentagesEndingAtOneHundred) {
  struct Case {
    const char* text;
    std::vector<int> want;  // empty: refused
  };
  for (const Case& c :
       {Case{"1,10,50,100", {1, 10, 50, 100}}, Case{"100", {100}}, Case{"5,25,100", {5, 25, 100}}, Case{"", {}},
        Case{"10,50", {}}, Case{"50,10,100", {}}, Case{"10,10,100", {}}, Case{"0,100", {}}, Case{"1,10,", {}},
        Case{"1,,100", {}}, Case{"1,101", {}}, Case{"-1,100", {}}, Case{"1, 100", {}}}) {
    std::optional<std::vector<int>> got = ParseWaves(c.text);
    EXPECT_EQ(got.value_or(std::vector<int>{}), c.want) << c.text;
  }
}

TEST(RolloutRules, AWaveIsStableAndTakesItsShareOfTheFleet) {
  const std::vector<int> waves = {10, 50, 100};
  std::vector<size_t> counts(waves.size());
  for (int i = 0; i < 10000; ++i) {
    std::string serial = "S" + std::to_string(i);
    int wave = WaveOf(serial, 7, waves);
    ASSERT_EQ(wave, WaveOf(serial, 7, waves)) << "a device never changes wave";
    ++counts.at(static_cast<size_t>(wave));
  }
  EXPECT_NEAR(counts[0], 1000, 150);
  EXPECT_NEAR(counts[1], 4000, 250);
  EXPECT_NEAR(counts[2], 5000, 250);
  int moved = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string serial = "S" + std::to_string(i);
    moved += WaveOf(serial, 7, waves) != WaveOf(serial, 8, waves);
  }
  EXPECT_GT(moved, 300) << "another rollout draws its waves afresh";
}

TEST(RolloutRules, ListingPutsPinsFirstAndHaltedDevicesBack) {
  RolloutRow rollout;
  rollout.id = 4;
  rollout.releaseId = 9;
  rollout.waves = {10, 100};
  rollout.startedWaves = 1;
  struct Case {
    const char* what;
    const char* state;
    int64_t pinned;
    std::optional<int> wave;
    bool completed;
    int64_t wantRelease;
    int64_t wantRollout;
  };
  for (const Case& c : {Case{"member of a started wave", kRolloutRunning, 0, 0, false, 9, 4},
                        Case{"paused keeps its wave", kRolloutPaused, 0, 0, false, 9, 4},
                        Case{"wave not started", kRolloutRunning, 0, 1, false, 3, 0},
                        Case{"not a member", kRolloutRunning, 0, std::nullopt, false, 3, 0},
                        Case{"pinned member", kRolloutRunning, 2, 0, false, 2, 0},
                        Case{"halted, not completed", kRolloutHalted, 0, 0, false, 3, 0},
                        Case{"halted, completed", kRolloutHalted, 0, 0, true, 9, 4},
                        Case{"aborted, completed", kRolloutAborted, 0, 0, true, 3, 0},
                        Case{"completed rollout", kRolloutCompleted, 0, 0, true, 3, 0}}) {
    ListingFacts facts;
    facts.current = 3;
    facts.pinned = c.pinned;
    facts.rollout = rollout;
    facts.rollout->state = c.state;
    facts.wave = c.wave;
    facts.completed = c.completed;
    Listed listed = ChooseListing(facts);
    EXPECT_EQ(listed.releaseId, c.wantRelease) << c.what;
    EXPECT_EQ(listed.rolloutId, c.wantRollout) << c.what;
  }
}

class Rollouts : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = OpenFreshStore(GetParam(), repo.Root(), &database_);
    ASSERT_TRUE(store_);
    repo.Write("card/a.txt", "one");
    repo.Write("next/a.txt", "two");
    PublishReport first = Publish(*store_, repo.Root(), repo.Root() / "card", repo.Root() / "none.txt");
    ASSERT_EQ(first.id, 1) << first.error;
    PublishReport staged = Publish(*store_, repo.Root(), repo.Root() / "next", repo.Root() / "none.txt", false);
    ASSERT_EQ(staged.id, 2) << staged.error;
    ASSERT_EQ(Got(store_->CurrentRelease()), 1) << "a staged release is not current";
  }

  // `count` devices D0.. with password "pw" (hashed once, stored as records).
  void AddDevices(int count, const std::string& group = "") {
    std::string csv = "serial,password,group\n";
    std::string record = HashPassword("pw");
    for (int i = 0; i < count; ++i) csv += "D" + std::to_string(i) + "," + record + "," + group + "\n";
    std::istringstream in(csv);
    ImportReport report = ImportDevices(*store_, in, 1);
    ASSERT_TRUE(report.rejected.empty() && report.error.empty());
    serials_.clear();
    for (int i = 0; i < count; ++i) serials_.push_back("D" + std::to_string(i));
  }

  ServerOptions Options() const {
    ServerOptions options;
    options.database = database_;
    options.adminPort = 0;
    return options;
  }

  int64_t Start(const std::string& waves, int maxFailed = 20, int minReports = 2, const std::string& group = "") {
    RolloutOptions options;
    options.releaseId = 2;
    options.group = group;
    options.waves = *ParseWaves(waves);
    options.maxFailedPercent = maxFailed;
    options.minReports = minReports;
    std::string error;
    std::optional<int64_t> id = StartRollout(*store_, options, NowMs(), &error);
    EXPECT_TRUE(id) << error;
    return id.value_or(0);
  }

  std::vector<std::string> InWave(int64_t rollout, const std::vector<int>& waves, int wave) const {
    std::vector<std::string> found;
    for (const std::string& s : serials_) {
      if (WaveOf(s, rollout, waves) == wave) found.push_back(s);
    }
    return found;
  }

  TempRepo repo;
  std::string database_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> serials_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Rollouts, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

// The content a login is listed: which release its session is bound to.
std::string ListedContent(const RunningServer& server, const std::string& serial, std::string* cookie = nullptr) {
  Device device(server, serial, "pw");
  auto list = device.Login();
  if (!list || list->status != 200) return "no list";
  auto file = device.Fetch("0");
  if (cookie) *cookie = device.Cookie();
  return file ? file->body : "no file";
}

// One run: list, fetch, close, report.
void RunToEnd(const RunningServer& server, const std::string& serial, const std::string& outcome) {
  Device device(server, serial, "pw");
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Fetch("-1")->status, 200);
  ASSERT_EQ(device.Form("/script/report.php", outcome)->status, 200) << serial << " " << outcome;
}

TEST_P(Rollouts, ReportTakesOneOutcomePerRunAlsoAfterTheClosingRequest) {
  AddDevices(2);
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  Device device(server, "D0", "pw");
  auto list = device.Login();
  ASSERT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("X-Qrv-Features"), "resume, outcome, zstd, delta");
  ASSERT_EQ(device.Fetch("0")->body, "BFone");
  ASSERT_EQ(device.Fetch("-1")->body, "OK");

  struct Bad {
    const char* body;
    int status;
  };
  for (Bad b : {Bad{"outcome=done", 400}, Bad{"", 400}, Bad{"outcome=failed", 400}, Bad{"outcome=failed&index=3", 400},
                Bad{"outcome=failed&index=x&reason=1", 400}, Bad{"outcome=failed&index=2&reason=4", 400},
                Bad{"outcome=failed&index=2&reason=tx", 400}, Bad{"outcome=failed&index=-2&reason=1", 400}}) {
    EXPECT_EQ(device.Form("/script/report.php", b.body)->status, b.status) << b.body;
  }
  auto first = device.Form("/script/report.php", "outcome=failed&index=-1&reason=t55");
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "OK");
  EXPECT_EQ(device.Form("/script/report.php", "outcome=complete")->status, 409) << "a run's outcome is taken once";

  Found<DeviceInventoryRow> row = store_->FindDeviceInventory("D0");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->lastOutcome, "failed");
  EXPECT_EQ(row->lastOutcomeIndex, -1);
  EXPECT_EQ(row->lastOutcomeReason, "t55");

  Device stranger(server, "D1", "pw");
  EXPECT_EQ(stranger.Form("/script/report.php", "outcome=complete")->status, 403) << "no cookie, no run";
  stranger.Cookie() = "QRVSESSION=00000000000000000000000000000000";
  EXPECT_EQ(stranger.Form("/script/report.php", "outcome=complete")->status, 403);

  // A newer run of the same device: the old cookie's run is no longer its last one.
  std::string old = device.Cookie();
  ASSERT_EQ(device.Login()->status, 200);
  EXPECT_EQ(store_->FindDeviceInventory("D0")->lastOutcome, "") << "a new run starts without an outcome";
  std::string fresh = device.Cookie();
  device.Cookie() = old;
  EXPECT_EQ(device.Form("/script/report.php", "outcome=complete")->status, 403);
  device.Cookie() = fresh;
  EXPECT_EQ(device.Form("/script/report.php", "outcome=uptodate")->status, 200);
  EXPECT_EQ(store_->FindDeviceInventory("D0")->lastOutcome, "uptodate");

  httplib::Client admin("127.0.0.1", server.AdminPort());
  std::string page = admin.Get("/metrics")->body;
  EXPECT_NE(page.find("qrv_outcomes_total{kind=\"failed\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("qrv_outcomes_total{kind=\"uptodate\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("qrv_outcomes_total{kind=\"handover\"} 0\n"), std::string::npos) << "a kind before its first";
}

TEST_P(Rollouts, GroupsComeFromTheImportHeaderAndPinsAlwaysWin) {
  std::string record = HashPassword("pw");
  struct Line {
    std::string text;
    bool accepted;
  };
  const std::vector<Line> lines = {
      {"G1,pw,east", true}, {"G2,pass,with,commas,west", true}, {"G3,pw,", true},
      {"G4,pw", false},     {"G5,pw,not a group", false},       {"G6," + record + ",east", true}};
  std::string csv = "serial,password,group\n";
  for (const Line& l : lines) csv += l.text + "\n";
  std::istringstream in(csv);
  ImportReport report = ImportDevices(*store_, in, 2);
  EXPECT_EQ(report.rejected, (std::vector<std::string>{"line 5: no comma between password and group",
                                                       "line 6: invalid group (allowed: none, or 1 to 32 of A-Z a-z "
                                                       "0-9 _ -)"}));
  EXPECT_EQ(store_->FindDeviceInventory("G1")->group, "east");
  EXPECT_EQ(store_->FindDeviceInventory("G2")->group, "west");
  EXPECT_EQ(store_->FindDeviceInventory("G3")->group, "");
  EXPECT_EQ(store_->FindDeviceInventory("G6")->group, "east");
  EXPECT_TRUE(store_->FindDevice("G4").missing());

  // Without the header a line means what it always did: the password is all after the first comma.
  std::istringstream plain("G7,pw,east\n");
  ASSERT_TRUE(ImportDevices(*store_, plain, 1).rejected.empty());
  EXPECT_EQ(store_->FindDeviceInventory("G7")->group, "");
  EXPECT_TRUE(CheckPassword(store_->FindDevice("G7")->passwordHash, "pw,east"));
  // A plain import keeps the group a device has.
  std::istringstream again("G1,newpw\n");
  ASSERT_TRUE(ImportDevices(*store_, again, 1).rejected.empty());
  EXPECT_EQ(store_->FindDeviceInventory("G1")->group, "east");

  std::string error;
  EXPECT_TRUE(store_->SetDeviceGroups({{"G3", "north"}, {"nobody", "north"}}, &error).nothing());
  EXPECT_EQ(error, "device nobody");
  EXPECT_EQ(store_->FindDeviceInventory("G3")->group, "") << "one unknown serial changes none";
  EXPECT_TRUE(store_->SetDevicePin("G3", 99, &error).nothing());
  EXPECT_EQ(error, "release 99");
  EXPECT_TRUE(store_->SetDevicePin("nobody", 1, &error).nothing());
  EXPECT_EQ(error, "device nobody");

  // A pinned device is listed its release whatever is current or rolled out.
  ASSERT_TRUE(store_->SetDevicePin("G6", 2, &error).took()) << error;
  EXPECT_EQ(store_->FindDeviceInventory("G6")->pinnedRelease, 2);
  RunningServer server(repo.Root(), Options());
  Device pinned(server, "G6", "pw");
  ASSERT_EQ(pinned.Login()->status, 200);
  EXPECT_EQ(pinned.Fetch("0")->body, "BFtwo");
  ASSERT_TRUE(store_->SetDevicePin("G6", 0, &error).took());
  ASSERT_EQ(pinned.Login()->status, 200);
  EXPECT_EQ(pinned.Fetch("0")->body, "BFone");
  EXPECT_TRUE(store_->RemoveRelease(1, NowMs(), kSessionIdle.count()).nothing()) << "current";
  ASSERT_TRUE(store_->SetDevicePin("G1", 2, &error).took());
  EXPECT_TRUE(store_->RemoveRelease(2, NowMs() + 3 * kSessionIdle.count(), kSessionIdle.count()).nothing())
      << "a pinned release is kept";
}

TEST_P(Rollouts, WavesAdvanceByThemselvesAndTheLastMakesTheReleaseCurrent) {
  AddDevices(12);
  std::string error;
  int64_t id = Start("25,100");
  const std::vector<int> waves = {25, 100};
  std::vector<std::string> first = InWave(id, waves, 0);
  std::vector<std::string> second = InWave(id, waves, 1);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(StartRollout(*store_, RolloutOptions{2, "", waves}, NowMs(), &error)) << "one open rollout";

  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  for (const std::string& s : first) EXPECT_EQ(ListedContent(server, s), "BFtwo") << s;
  for (const std::string& s : second) EXPECT_EQ(ListedContent(server, s), "BFone") << s << " keeps its release";

  // Under the advance share: nothing moves.
  std::vector<std::string> stillOpen(first.begin() + 1, first.end());
  RunToEnd(server, first[0], "outcome=complete");
  if (first.size() >= 2) {
    EXPECT_TRUE(EvaluateRollout(*store_, NowMs(), kSessionIdle.count()).empty());
  }
  for (const std::string& s : stillOpen) RunToEnd(server, s, "outcome=complete");
  std::vector<std::string> taken = EvaluateRollout(*store_, NowMs(), kSessionIdle.count());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].find("wave 2 of 2 (100 %) started"), std::string::npos) << taken[0];
  std::vector<WaveCounts> counts = Got(store_->RolloutWaves(id, NowMs(), kSessionIdle.count()));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].devices, first.size());
  EXPECT_EQ(counts[0].complete, first.size());
  EXPECT_EQ(counts[0].listed, first.size());
  EXPECT_EQ(counts[1].listed, 0u) << "its logins before the wave started were not the rollout's";

  for (const std::string& s : second) RunToEnd(server, s, "outcome=uptodate");
  taken = EvaluateRollout(*store_, NowMs(), kSessionIdle.count());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].find("completed"), std::string::npos);
  EXPECT_EQ(Got(store_->CurrentRelease()), 2);
  EXPECT_EQ(Got(store_->FindRollout(id)).state, kRolloutCompleted);
  EXPECT_TRUE(EvaluateRollout(*store_, NowMs(), kSessionIdle.count()).empty());
}

TEST_P(Rollouts, FailuresHaltTheRolloutAndPutItsUnfinishedDevicesBack) {
  AddDevices(16);
  int64_t id = Start("50,100", 20, 3);
  const std::vector<int> waves = {50, 100};
  std::vector<std::string> first = InWave(id, waves, 0);
  ASSERT_GE(first.size(), 5u);
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  RunToEnd(server, first[0], "outcome=complete");
  RunToEnd(server, first[1], "outcome=failed&index=0&reason=t18");
  EXPECT_TRUE(EvaluateRollout(*store_, NowMs(), kSessionIdle.count()).empty()) << "fewer reports than --min-reports";
  RunToEnd(server, first[2], "outcome=complete");
  std::vector<std::string> taken = EvaluateRollout(*store_, NowMs(), kSessionIdle.count());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].find("halted: wave 1 of 2 (50 %): 1 failed and 0 unfinished of 3 reports"), std::string::npos)
      << taken[0];
  RolloutRow halted = Got(store_->FindRollout(id));
  EXPECT_EQ(halted.state, kRolloutHalted);
  EXPECT_EQ(halted.startedWaves, 1) << "no wave advanced";
  EXPECT_EQ(halted.reason, taken[0].substr(taken[0].find(": ") + 2));
  std::string page = httplib::Client("127.0.0.1", server.AdminPort()).Get("/metrics")->body;
  for (const std::string& series : std::vector<std::string>{
           "qrv_rollout_state{rollout=\"1\",release=\"2\",state=\"halted\"} 1\n",
           "qrv_rollout_state{rollout=\"1\",release=\"2\",state=\"running\"} 0\n",
           "qrv_rollout_devices{rollout=\"1\",wave=\"1\",state=\"failed\"} 1\n",
           "qrv_rollout_devices{rollout=\"1\",wave=\"1\",state=\"complete\"} 2\n",
           "qrv_rollout_devices{rollout=\"1\",wave=\"1\",state=\"waiting\"} " + std::to_string(first.size() - 3) + "\n",
           "qrv_rollout_devices{rollout=\"1\",wave=\"2\",state=\"waiting\"} " + std::to_string(16 - first.size()) +
               "\n"}) {
    EXPECT_NE(page.find(series), std::string::npos) << series << page;
  }

  EXPECT_EQ(ListedContent(server, first[0]), "BFtwo") << "completed it: stays";
  EXPECT_EQ(ListedContent(server, first[1]), "BFone") << "failed: back";
  EXPECT_EQ(ListedContent(server, first[3]), "BFone") << "never ran it: back";
  EXPECT_EQ(Got(store_->CurrentRelease()), 1);

  std::string error;
  EXPECT_EQ(OperateRollout(*store_, "resume", NowMs(), &error), Operated::kRefused);
  EXPECT_EQ(OperateRollout(*store_, "next", NowMs(), &error), Operated::kRefused);
  ASSERT_EQ(OperateRollout(*store_, "abort", NowMs(), &error), Operated::kDone) << error;
  EXPECT_EQ(ListedContent(server, first[0]), "BFone") << "abort puts every device back";
  EXPECT_EQ(OperateRollout(*store_, "abort", NowMs(), &error), Operated::kRefused);
}

TEST_P(Rollouts, RunsThatNeverEndCountAsFailedOnceOverTheSessionLimit) {
  AddDevices(8);
  int64_t id = Start("100", 20, 2);
  RunningServer server(repo.Root(), Options());
  ASSERT_TRUE(server.Ok());
  // Two runs that close without an outcome (an older updater) and two that go silent.
  for (int i = 0; i < 4; ++i) {
    Device device(server, serials_[static_cast<size_t>(i)], "pw");
    ASSERT_EQ(device.Login()->status, 200);
    if (i < 2) ASSERT_EQ(device.Fetch("-1")->status, 200);
  }
  int64_t idle = kSessionIdle.count();
  EXPECT_TRUE(EvaluateRollout(*store_, NowMs(), idle).empty()) << "still within the limit";
  std::vector<WaveCounts> counts = Got(store_->RolloutWaves(id, NowMs() + idle + 1000, idle));
  EXPECT_EQ(counts[0].listed, 4u);
  EXPECT_EQ(counts[0].unfinished, 2u) << "closed runs are not unfinished";
  std::vector<std::string> taken = EvaluateRollout(*store_, NowMs() + idle + 1000, idle);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].find("0 failed and 2 unfinished of 2 reports"), std::string::npos) << taken[0];
}

TEST_P(Rollouts, PauseNextAndAGroupOnlyRollout) {
  AddDevices(6, "east");
  std::string error;
  ASSERT_TRUE(store_->PutDevice(DeviceRow{"W1", HashPassword("pw"), false, NowMs()}, &error));
  int64_t id = Start("50,100", 20, 2, "east");
  std::vector<WaveCounts> counts = Got(store_->RolloutWaves(id, NowMs(), kSessionIdle.count()));
  EXPECT_EQ(counts[0].devices + counts[1].devices, 6u) << "only the group's devices";
  ASSERT_EQ(OperateRollout(*store_, "pause", NowMs(), &error), Operated::kDone) << error;
  EXPECT_EQ(OperateRollout(*store_, "pause", NowMs(), &error), Operated::kRefused);
  EXPECT_EQ(ChooseListing(Got(store_->Listing("W1"))).releaseId, 1);
  ASSERT_EQ(OperateRollout(*store_, "next", NowMs(), &error), Operated::kDone) << error;
  EXPECT_EQ(Got(store_->FindRollout(id)).state, kRolloutPaused) << "next keeps a pause";
  EXPECT_TRUE(EvaluateRollout(*store_, NowMs(), kSessionIdle.count()).empty()) << "a paused rollout decides nothing";
  for (const std::string& s : serials_) EXPECT_EQ(ChooseListing(Got(store_->Listing(s))).releaseId, 2) << s;
  ASSERT_EQ(OperateRollout(*store_, "resume", NowMs(), &error), Operated::kDone) << error;
  ASSERT_EQ(OperateRollout(*store_, "next", NowMs(), &error), Operated::kDone) << error;
  EXPECT_EQ(Got(store_->CurrentRelease()), 2);
  EXPECT_EQ(ChooseListing(Got(store_->Listing("W1"))).releaseId, 2) << "the end makes it everyone's";
}

// Two instances on one database see the same failures at once: one halts the rollout, the other
// takes nothing, and the halt is logged once.
TEST_P(Rollouts, TwoInstancesRacingTakeEachDecisionOnce) {
  AddDevices(10);
  std::string error;
  std::unique_ptr<Store> other = OpenStore(repo.Root(), database_, &error);
  ASSERT_TRUE(other) << error;
  RunningServer server(repo.Root(), Options());
  for (int round = 0; round < 4; ++round) {
    int64_t id = Start("100", 10, 2);
    for (size_t i = 0; i < 4; ++i) RunToEnd(server, serials_[i], "outcome=failed&index=1&reason=2");
    std::atomic<bool> go{false};
    std::vector<std::string> a;
    std::vector<std::string> b;
    std::thread one([&] {
      while (!go) std::this_thread::yield();
      a = EvaluateRollout(*store_, NowMs(), kSessionIdle.count());
    });
    std::thread two([&] {
      while (!go) std::this_thread::yield();
      b = EvaluateRollout(*other, NowMs(), kSessionIdle.count());
    });
    go = true;
    one.join();
    two.join();
    EXPECT_EQ(a.size() + b.size(), 1u) << "round " << round;
    EXPECT_EQ(Got(store_->FindRollout(id)).state, kRolloutHalted);
    ASSERT_EQ(OperateRollout(*other, "abort", NowMs(), &error), Operated::kDone) << error;
  }
}

// The operator's commands as run from a shell.
CommandRun Command(const std::string& arguments) { return RunServerCommand(Words(arguments)); }

TEST_P(Rollouts, CommandsStartReportAndRefuse) {
  AddDevices(4, "east");
  std::string where = "--root " + repo.Root().string() + (database_.empty() ? "" : " --database " + database_);
  struct Refused {
    const char* args;
    int status;
  };
  for (Refused r :
       {Refused{"rollout start 2", 2}, Refused{"rollout start 2 --waves 10,50", 2},
        Refused{"rollout start 2 --waves 100 --max-failed-percent 101", 2}, Refused{"rollout start 99 --waves 100", 1},
        Refused{"rollout start 1 --waves 100", 1}, Refused{"rollout start 2 --waves 100 --group west", 1},
        Refused{"rollout status", 1}, Refused{"rollout next", 1}, Refused{"rollout fly", 2},
        Refused{"pin-device D0 7", 1}, Refused{"set-group east nobody", 1}}) {
    EXPECT_EQ(Command(std::string(r.args) + " " + where).status, r.status) << r.args;
  }
  // What a command did is said once, on stdout; stderr is for what went wrong.
  CommandRun started = Command("rollout start 2 --waves 50,100 --group east --min-reports 9 " + where);
  ASSERT_EQ(started.status, 0);
  EXPECT_NE(started.out.find("rollout 1 of release 2 started in 2 waves"), std::string::npos) << started.out;
  EXPECT_EQ(started.errors, "");
  CommandRun status = Command("rollout status --format json " + where);
  ASSERT_EQ(status.status, 0);
  const std::string& json = status.out;
  ASSERT_TRUE(nlohmann::json::accept(json)) << json;
  nlohmann::json j = nlohmann::json::parse(json);
  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["group"], "east");
  EXPECT_EQ(j["min_reports"], 9);
  ASSERT_EQ(j["waves"].size(), 2u);
  EXPECT_EQ(j["waves"][0]["devices"].get<int>() + j["waves"][1]["devices"].get<int>(), 4);
  EXPECT_EQ(j["waves"][1]["started"], false);
  EXPECT_EQ(Command("pin-device D0 1 " + where).status, 0);
  EXPECT_EQ(store_->FindDeviceInventory("D0")->pinnedRelease, 1);
  EXPECT_EQ(Command("set-group west D0 D1 " + where).status, 0);
  EXPECT_EQ(store_->FindDeviceInventory("D1")->group, "west");
  CommandRun aborted = Command("rollout abort " + where);
  EXPECT_EQ(aborted.status, 0);
  EXPECT_EQ(aborted.out, "rollout 1 aborted: its devices are listed release 1 again\n");
  EXPECT_EQ(aborted.errors, "");
  CommandRun devices = Command("devices --format json D0 " + where);
  ASSERT_EQ(devices.status, 0);
  nlohmann::json d = nlohmann::json::parse(devices.out);
  EXPECT_EQ(d[0]["group"], "west");
  EXPECT_EQ(d[0]["pinned_release"], 1);
  EXPECT_TRUE(d[0]["last_run"]["outcome"].is_null());
}

}  // namespace
}  // namespace qrv::server::test
