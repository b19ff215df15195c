// The real Linux updater (`qrv-i b`) against the real server on SQLite and PostgreSQL: how each
// run ended as the operator reads it, and a rollout whose first wave fails on one card in two,
// halts, and puts that card back on the release it had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "fleet/releases.h"
#include "fleet/rollouts.h"
#include "server_fixture.h"
#include "store/password_record.h"
#include "store_backends.h"

#if defined(QRV_UPDATER_PROGRAM) && defined(QRV_SERVER_PROGRAM)

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

struct UpdaterRun {
  int status = -1;
  std::string output;  // what the updater printed (its boxes go to stderr)
};

class UpdaterAgainstServer : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = OpenFreshStore(GetParam(), repo.Root(), &database_);
    ASSERT_TRUE(store_);
    // Release 1 is current; release 2 changes a.txt and adds c.txt, staged for a rollout.
    repo.Write("one/a.txt", "one");
    repo.Write("one/b.txt", "bee");
    repo.Write("two/a.txt", "two");
    repo.Write("two/b.txt", "bee");
    repo.Write("two/c.txt", "sea");
    PublishReport first = Publish(*store_, repo.Root(), repo.Root() / "one", repo.Root() / "none.txt");
    ASSERT_EQ(first.id, 1) << first.error;
    PublishReport staged = Publish(*store_, repo.Root(), repo.Root() / "two", repo.Root() / "none.txt", false);
    ASSERT_EQ(staged.id, 2) << staged.error;
    ServerOptions options;
    options.database = database_;
    server_ = std::make_unique<RunningServer>(repo.Root(), options);
    ASSERT_TRUE(server_->Ok());
  }

  // A card of its own for the device, registered with password "pw".
  fs::path Card(const std::string& serial) {
    std::string error;
    EXPECT_TRUE(store_->PutDevice(DeviceRow{serial, HashPassword("pw", 1000), false, NowMs()}, &error)) << error;
    fs::path card = repo.Outer() / ("card-" + serial);
    fs::create_directories(card);
    std::ofstream(card / "pass.ini") << "serial=" << serial << "\npass=pw\n";
    return card;
  }

  // One `qrv-i b` in the card, bounded so a hung run fails the test instead of the suite. All
  // it needs is made before the fork: the server's thread may hold the allocator's lock.
  UpdaterRun Update(const fs::path& card) const {
    const fs::path output = card.string() + ".out";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string server = "QRV_UPDATE_SERVER=http://127.0.0.1:" + std::to_string(server_->Port());
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("QRV_UPDATE_SERVER=", 0) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(server.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"timeout", "60", QRV_UPDATER_PROGRAM, "b", nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0 || ::chdir(card.c_str()) != 0) {
        _exit(126);
      }
      ::execve("/usr/bin/timeout", const_cast<char**>(argv), env.data());
      _exit(127);
    }
    if (out >= 0) ::close(out);
    UpdaterRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::ifstream in(output);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
  }

  // The operator's command on this database: what it printed on stdout.
  std::string Command(const std::string& arguments) const {
    std::string line = std::string(QRV_SERVER_PROGRAM) + " " + arguments + " --root " + repo.Root().string() +
                       (database_.empty() ? "" : " --database " + database_) + " 2>/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << line;
    return out;
  }

  // A command's JSON; a discarded value when it printed none.
  nlohmann::json Json(const std::string& arguments) const {
    return nlohmann::json::parse(Command(arguments), nullptr, false);
  }

  // The last run's outcome as `devices --format json` shows it.
  nlohmann::json Outcome(const std::string& serial) const {
    nlohmann::json devices = Json("devices --format json " + serial);
    if (!devices.is_array() || devices.size() != 1) return "no such device";
    return devices[0]["last_run"]["outcome"];
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempRepo repo;
  std::string database_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RunningServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Backends, UpdaterAgainstServer, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

TEST_P(UpdaterAgainstServer, EachRunLeavesHowItEndedForTheOperator) {
  struct Case {
    const char* what;
    const char* folderInTheWay;  // made on the card before its runs; "" for none
    int runs;
    int wantStatus;
    nlohmann::json wantOutcome;
  };
  const std::vector<Case> cases = {
      {"a fresh card", "", 1, 0, {{"kind", "complete"}}},
      {"the same card once more", "", 2, 0, {{"kind", "uptodate"}}},
      // b.txt is the list's second record (index 1); "Cannot create file" is text 58.
      {"a folder where b.txt must go", "b.txt", 1, 4, {{"kind", "failed"}, {"index", 1}, {"reason", "t58"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string serial = "U" + std::to_string(n++);
    fs::path card = Card(serial);
    if (*c.folderInTheWay) fs::create_directories(card / c.folderInTheWay);
    UpdaterRun run;
    for (int i = 0; i < c.runs; ++i) run = Update(card);
    EXPECT_EQ(run.status, c.wantStatus) << c.what << "\n" << run.output;
    EXPECT_EQ(Outcome(serial), c.wantOutcome) << c.what;
    EXPECT_EQ(Read(card / "a.txt"), "one") << c.what;
  }
}

TEST_P(UpdaterAgainstServer, AFirstWaveFailingOnOneCardInTwoHaltsAndPutsThatCardBack) {
  // A fresh database's first rollout is number 1, and a device's wave follows from its serial and
  // the rollout: two serials in the first of waves 50,100 and one in the second.
  const std::vector<int> waves = {50, 100};
  std::vector<std::string> first;
  std::string later;
  for (int i = 0; i < 100 && (first.size() < 2 || later.empty()); ++i) {
    std::string serial = "R" + std::to_string(i);
    if (WaveOf(serial, 1, waves) == 0 && first.size() < 2) first.push_back(serial);
    if (WaveOf(serial, 1, waves) == 1 && later.empty()) later = serial;
  }
  ASSERT_EQ(first.size(), 2u);
  ASSERT_FALSE(later.empty());
  const fs::path good = Card(first[0]);
  const fs::path bad = Card(first[1]);
  const fs::path outside = Card(later);
  for (const fs::path& card : {good, bad, outside}) ASSERT_EQ(Update(card).status, 0) << card;
  // The release to come adds c.txt; on this card a folder of that name stands in its way.
  fs::create_directories(bad / "c.txt");

  std::string started = Command("rollout start 2 --waves 50,100 --max-failed-percent 20 --min-reports 2");
  ASSERT_EQ(started.rfind("rollout 1 of release 2 started", 0), 0u) << started;

  EXPECT_EQ(Update(outside).status, 0) << "a wave not started keeps its release";
  EXPECT_EQ(Outcome(later), (nlohmann::json{{"kind", "uptodate"}}));
  UpdaterRun took = Update(good);
  EXPECT_EQ(took.status, 0) << took.output;
  EXPECT_EQ(Read(good / "c.txt"), "sea");
  UpdaterRun failed = Update(bad);
  EXPECT_EQ(failed.status, 4) << failed.output;
  EXPECT_EQ(Outcome(first[1]), (nlohmann::json{{"kind", "failed"}, {"index", 2}, {"reason", "t58"}}));
  EXPECT_EQ(Read(bad / "a.txt"), "two") << "the run got as far as c.txt";

  // The server's own look at the rollout halts it: one failed of two reports is over 20 %.
  RolloutRow rollout;
  for (int i = 0; i < 100 && rollout.state != kRolloutHalted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rollout = Got(store_->FindRollout(1));
  }
  ASSERT_EQ(rollout.state, kRolloutHalted) << rollout.reason;
  EXPECT_EQ(rollout.startedWaves, 1);
  nlohmann::json status = Json("rollout status --format json");
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status["state"], "halted");
  EXPECT_EQ(status["waves"][0]["listed"], 2);
  EXPECT_EQ(status["waves"][0]["complete"], 1);
  EXPECT_EQ(status["waves"][0]["failed"], 1);
  EXPECT_EQ(status["waves"][1]["listed"], 0);

  UpdaterRun back = Update(bad);
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(Outcome(first[1]), (nlohmann::json{{"kind", "complete"}})) << "listed release 1 again";
  EXPECT_EQ(Read(bad / "a.txt"), "one");
  EXPECT_EQ(Read(bad / "b.txt"), "bee");
  EXPECT_EQ(Update(good).status, 0);
  EXPECT_EQ(Outcome(first[0]), (nlohmann::json{{"kind", "uptodate"}})) << "a card that completed it keeps it";
  EXPECT_EQ(Read(good / "a.txt"), "two");
  EXPECT_EQ(Got(store_->CurrentRelease()), 1);
}

}  // namespace
}  // namespace qrv::server::test

#endif
