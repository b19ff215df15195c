// The store, its device and session layers and the bulk import, run alike on SQLite and on a
// PostgreSQL server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "fleet/device_import.h"
#include "fleet/devices.h"
#include "server_fixture.h"
#include "fleet/sessions.h"
#include "store/store.h"
#include "store_backends.h"

namespace qrv::server::test {
namespace {

// Two hours in milliseconds, the unit of the store's times.
constexpr int64_t kIdle = 2 * 60 * 60 * 1000;
// A fixed "now". The store is handed the time by its caller, so tests move the clock by adding to
// this instead of waiting.
constexpr int64_t kT0 = 1700000000000;

// Each test runs once per backend on a fresh database. Tests that need a second instance open
// another store on the same database with Open().
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = FreshDatabase(GetParam());
    // Only PostgreSQL has to yield a database name here. A failed assertion in SetUp keeps the
    // test body from running with no store behind it.
    if (GetParam() == Backend::kPostgres) ASSERT_FALSE(database_.empty());
    store_ = Open();
    ASSERT_TRUE(store_);
  }

  // Another instance's view of the same database, or this one's after a restart.
  std::unique_ptr<Store> Open() {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(repo_.Root(), database_, &error);
    // ASSERT cannot be used in a function that returns a value, so a failure is noted here and
    // null is returned; callers assert on the result.
    EXPECT_TRUE(store) << error;
    return store;
  }

  Store& store() { return *store_; }

  // File lookups are only remembered once the store listens for changes, which it starts doing
  // when first asked; until then every lookup would go to the database and prove nothing.
  void AwaitListening() {
    // SQLite gives no change generation, so there is nothing to wait for, and the file lookup
    // tests then check the plain database path.
    if (GetParam() == Backend::kSqlite) {
      EXPECT_FALSE(store().ChangeGeneration()) << "SQLite answers every lookup from the database";
      return;
    }
    // The first call starts the listening, and later ones ask whether it is ready. The pauses add
    // up to at least 10 seconds before this gives up.
    for (int i = 0; i < 10000 && !store().ChangeGeneration(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(store().ChangeGeneration());
  }

  // The store hands the hash back as the text it was given, so any short string will do where no
  // password is verified.
  static DeviceRow Device(const std::string& serial, const std::string& hash = "h") {
    DeviceRow row;
    row.serial = serial;
    row.passwordHash = hash;
    row.createdMs = kT0;
    return row;
  }

  // Content is derived from the size, so two files of different size also differ in checksum and
  // stamp, and a mix-up between rows shows.
  static ReleaseFile File(const std::string& name, uint32_t size, const std::string& object) {
    ReleaseFile f;
    f.name = name;
    f.size = size;
    // For size 20 the bytes run 20, 37, 54 and so on; the cast wraps values past 255, which puts
    // high bytes and possibly zeros into the column too.
    for (size_t i = 0; i < f.md5.size(); ++i) f.md5[i] = static_cast<unsigned char>(size + i * 17);
    // Stamps are padded with zero bytes; those must survive the round trip.
    std::string stamp = "s" + std::to_string(size);
    std::copy(stamp.begin(), stamp.end(), f.stamp.begin());
    // Odd sizes set the flag and even ones clear it, so a list with both kinds covers both values.
    f.manifestCheck = size % 2 == 1;
    f.object = object;
    return f;
  }

  // A failure is recorded and -1 returned, since a helper with a result cannot assert. The
  // creation time is kT0 for each release made here.
  int64_t AddRelease(std::vector<ReleaseFile> files, bool makeCurrent = true) {
    std::string error;
    std::optional<int64_t> id = store().AddRelease(files, kT0, makeCurrent, &error);
    EXPECT_TRUE(id) << error;
    return id.value_or(-1);
  }

  // Members are destroyed in reverse order, so the store closes while the repository still exists.
  TempRepo repo_;
  std::string database_;
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

TEST_P(StoreTest, DevicesArePutReplacedDisabledAndRemoved) {
  std::string error;
  EXPECT_TRUE(store().FindDevice("A1").missing());
  ASSERT_TRUE(store().PutDevice(Device("A1", "first"), &error)) << error;
  Found<DeviceRow> found = store().FindDevice("A1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->passwordHash, "first");
  EXPECT_FALSE(found->disabled);
  EXPECT_EQ(found->createdMs, kT0);

  EXPECT_TRUE(store().SetDeviceDisabled("A1", true).took());
  EXPECT_TRUE(store().FindDevice("A1")->disabled);
  // Putting again replaces the hash and enables.
  ASSERT_TRUE(store().PutDevice(Device("A1", "second"), &error)) << error;
  EXPECT_EQ(store().FindDevice("A1")->passwordHash, "second");
  EXPECT_FALSE(store().FindDevice("A1")->disabled);

  EXPECT_TRUE(store().SetDeviceDisabled("nobody", true).nothing());
  EXPECT_TRUE(store().RemoveDevice("nobody").nothing());
  EXPECT_TRUE(store().RemoveDevice("A1").took());
  EXPECT_TRUE(store().FindDevice("A1").missing());
  EXPECT_TRUE(store().RemoveDevice("A1").nothing());
}

TEST_P(StoreTest, BulkPutTakesTheLastRowOfASerial) {
  std::vector<DeviceRow> rows;
  // The batch is large, and D7 occurs twice in it: at position 7 and again as the last row.
  // PostgreSQL refuses an upsert statement that touches one row twice, so a repeated serial cannot
  // simply be passed through.
  for (int i = 0; i < 1500; ++i) rows.push_back(Device("D" + std::to_string(i), "h" + std::to_string(i)));
  rows.push_back(Device("D7", "again"));
  std::string error;
  ASSERT_TRUE(store().PutDevices(rows, &error)) << error;
  EXPECT_EQ(store().FindDevice("D0")->passwordHash, "h0");
  EXPECT_EQ(store().FindDevice("D1499")->passwordHash, "h1499");
  EXPECT_EQ(store().FindDevice("D7")->passwordHash, "again");
  // An empty batch is a success that changes nothing.
  ASSERT_TRUE(store().PutDevices({}, &error)) << error;
}

TEST_P(StoreTest, SessionsLiveIdleAndEnd) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o1")});
  SessionRow row;
  row.serial = "A1";
  row.releaseId = release;
  ASSERT_TRUE(store().CreateSession("t1", row, kT0).took());
  EXPECT_TRUE(store().CreateSession("t1", row, kT0).failed()) << "a token is one session";
  row.serial = "nobody";
  EXPECT_TRUE(store().CreateSession("t2", row, kT0).failed()) << "unknown device";
  row.serial = "A1";
  row.releaseId = release + 100;
  EXPECT_TRUE(store().CreateSession("t3", row, kT0).failed()) << "unknown release";

  Found<SessionRow> found = store().FindSession("t1", kT0 + 1, kIdle);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->serial, "A1");
  EXPECT_EQ(found->releaseId, release);
  EXPECT_EQ(found->logDir, "");
  EXPECT_FALSE(found->logDirRefused);
  EXPECT_TRUE(store().FindSession("t2", kT0 + 1, kIdle).missing());

  store().SetSessionLogDir("t1", "2012/05", false);
  EXPECT_EQ(store().FindSession("t1", kT0 + 2, kIdle)->logDir, "2012/05");
  store().SetSessionLogDir("t1", "", true);
  EXPECT_TRUE(store().FindSession("t1", kT0 + 3, kIdle)->logDirRefused);

  // Use keeps a session alive past its first idle limit; silence ends it.
  EXPECT_TRUE(store().FindSession("t1", kT0 + kIdle - 1, kIdle).ok());
  EXPECT_TRUE(store().FindSession("t1", kT0 + 2 * kIdle - 2, kIdle).ok());
  EXPECT_EQ(Got(store().LiveSessions(kT0 + 2 * kIdle - 2, kIdle)), 1u);
  using Counts = std::vector<std::pair<int64_t, size_t>>;
  EXPECT_EQ(Got(store().LiveDevicesByRelease(kT0 + 2 * kIdle - 2, kIdle)), (Counts{{release, 1}}));
  EXPECT_TRUE(store().Ping(&error)) << error;
  EXPECT_TRUE(store().FindSession("t1", kT0 + 3 * kIdle, kIdle).missing());
  EXPECT_EQ(Got(store().LiveDevicesByRelease(kT0 + 3 * kIdle, kIdle)), Counts{});
  EXPECT_EQ(Got(store().LiveSessions(kT0 + 3 * kIdle, kIdle)), 0u);
  EXPECT_EQ(Got(store().DropIdleSessions(kT0 + 3 * kIdle, kIdle)), 1u);
  EXPECT_TRUE(store().FindSession("t1", kT0 + 2 * kIdle - 1, kIdle).missing()) << "dropped for good";

  ASSERT_TRUE(store().CreateSession("t4", row = SessionRow{"A1", release, "", false}, kT0).took());
  store().EndSession("t4");
  EXPECT_TRUE(store().FindSession("t4", kT0, kIdle).missing());
}

TEST_P(StoreTest, RemovingOrDisablingADeviceEndsItsSessionsAtOnce) {
  std::string error;
  ASSERT_TRUE(store().PutDevices({Device("A1"), Device("B2")}, &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o1")});
  std::unique_ptr<Store> other = Open();
  ASSERT_TRUE(other);
  struct Case {
    const char* label;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"disabled here", [&] { EXPECT_TRUE(store().SetDeviceDisabled("A1", true).took()); }},
      {"disabled by another instance", [&] { EXPECT_TRUE(other->SetDeviceDisabled("A1", true).took()); }},
      {"removed by another instance", [&] { EXPECT_TRUE(other->RemoveDevice("A1").took()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
    ASSERT_TRUE(store().CreateSession("a", SessionRow{"A1", release, "", false}, kT0).took());
    ASSERT_TRUE(store().CreateSession("b", SessionRow{"B2", release, "", false}, kT0).took());
    ASSERT_TRUE(store().FindSession("a", kT0, kIdle).ok());
    c.end();
    EXPECT_TRUE(store().FindSession("a", kT0, kIdle).missing());
    EXPECT_TRUE(store().FindSession("b", kT0, kIdle).ok()) << "another device's session";
    // Enabling again does not bring an ended session back.
    ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
    EXPECT_TRUE(store().FindSession("a", kT0, kIdle).missing());
    store().EndSession("b");
  }
}

TEST_P(StoreTest, StateIsSharedBetweenInstancesAndSurvivesARestart) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o1")});
  ASSERT_TRUE(store().CreateSession("t", SessionRow{"A1", release, "", false}, kT0).took());
  std::unique_ptr<Store> other = Open();
  ASSERT_TRUE(other);
  Found<SessionRow> seen = other->FindSession("t", kT0 + 5, kIdle);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->serial, "A1");
  other->SetSessionLogDir("t", "x/y", false);
  EXPECT_EQ(store().FindSession("t", kT0 + 6, kIdle)->logDir, "x/y");

  store_.reset();
  other.reset();
  store_ = Open();
  ASSERT_TRUE(store_);
  ASSERT_TRUE(store().FindSession("t", kT0 + 7, kIdle).ok());
  EXPECT_EQ(store().FindSession("t", kT0 + 7, kIdle)->logDir, "x/y");
  EXPECT_EQ(Got(store().CurrentRelease()), release);
  EXPECT_TRUE(store().FindDevice("A1").ok());
}

TEST_P(StoreTest, ReleasesKeepTheirFilesInListOrder) {
  EXPECT_TRUE(store().CurrentRelease().missing());
  EXPECT_TRUE(store().ListReleases()->empty());
  // Byte-wise order: upper case before lower, bytes from 0x80 last.
  std::vector<ReleaseFile> files = {File("b\\x.txt", 20, "o2"), File("\xc3\xa9t\xc3\xa9", 3, "o3"), File("B", 0, "o1"),
                                    File("a", 11, "o1")};
  int64_t first = AddRelease(files);
  Found<std::vector<ReleaseFile>> back = store().ReleaseFiles(first);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> names;
  for (const ReleaseFile& f : *back) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b\\x.txt", "\xc3\xa9t\xc3\xa9"}));
  for (const ReleaseFile& f : *back) {
    SCOPED_TRACE(f.name);
    auto given = std::find_if(files.begin(), files.end(), [&](const ReleaseFile& g) { return g.name == f.name; });
    EXPECT_EQ(f.size, given->size);
    EXPECT_EQ(f.md5, given->md5);
    EXPECT_EQ(f.stamp, given->stamp);
    EXPECT_EQ(f.manifestCheck, given->manifestCheck);
    EXPECT_EQ(f.object, given->object);
  }
  EXPECT_TRUE(store().ReleaseFiles(first + 100).missing());

  int64_t second = AddRelease({File("a", 5, "o9")}, false);
  EXPECT_EQ(Got(store().CurrentRelease()), first) << "added without becoming current";
  std::vector<ReleaseRow> list = Got(store().ListReleases());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, first);
  EXPECT_EQ(list[0].files, 4u);
  EXPECT_EQ(list[0].bytes, 34u);
  EXPECT_EQ(list[0].createdMs, kT0);
  EXPECT_TRUE(list[0].current);
  EXPECT_FALSE(list[1].current);

  EXPECT_TRUE(store().MakeCurrent(second).took());
  EXPECT_EQ(Got(store().CurrentRelease()), second);
  EXPECT_TRUE(store().MakeCurrent(second + 100).nothing());
  EXPECT_EQ(Got(store().CurrentRelease()), second);
  EXPECT_TRUE(store().ReleaseFiles(second + 0)->size() == 1);

  // A release with two files of one name is refused whole.
  std::string error;
  EXPECT_FALSE(store().AddRelease({File("x", 1, "o"), File("x", 2, "o")}, kT0, true, &error));
  EXPECT_EQ(store().ListReleases()->size(), 2u);
  EXPECT_EQ(Got(store().CurrentRelease()), second);
}

TEST_P(StoreTest, ReleasesInUseAreNotRemoved) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  // Enough files for several INSERTs.
  std::vector<ReleaseFile> many;
  for (int i = 0; i < 1000; ++i) many.push_back(File("f" + std::to_string(i), i, "shared"));
  int64_t old = AddRelease(many);
  int64_t middle = AddRelease({File("m", 1, "om"), File("n", 1, "shared")});
  ASSERT_EQ(store().ReleaseFiles(old)->size(), 1000u);
  ASSERT_TRUE(store().CreateSession("t", SessionRow{"A1", old, "", false}, kT0).took());
  int64_t newest = AddRelease({File("a", 1, "on")});

  EXPECT_TRUE(store().RemoveRelease(newest, kT0, kIdle).nothing()) << "current";
  EXPECT_TRUE(store().RemoveRelease(old, kT0, kIdle).nothing()) << "a live session was listed from it";
  EXPECT_TRUE(store().RemoveRelease(middle, kT0, kIdle).took());
  EXPECT_TRUE(store().ReleaseFiles(middle).missing());
  EXPECT_EQ(Got(store().ReferencedObjects()), (std::vector<std::string>{"on", "shared"}));

  // Once that session is idle the release can go, and its objects with it.
  EXPECT_TRUE(store().RemoveRelease(old, kT0 + kIdle + 1, kIdle).took());
  EXPECT_TRUE(store().FindSession("t", kT0, kIdle).missing());
  EXPECT_EQ(Got(store().ReferencedObjects()), (std::vector<std::string>{"on"}));
  EXPECT_TRUE(store().RemoveRelease(old, kT0, kIdle).nothing()) << "already gone";
  // Ids are never reused, so an old id cannot name a newer release.
  EXPECT_GT(AddRelease({File("z", 1, "oz")}), newest);
}

TEST_P(StoreTest, LogUploadsAreIndexedPerDevice) {
  std::string error;
  std::unique_ptr<Store> other = Open();
  ASSERT_TRUE(other);
  ASSERT_TRUE(store().AddLogUpload({"A1", "2012/05/x.log", 10, kT0 + 5, "2012/05/x.log"}, &error)) << error;
  ASSERT_TRUE(store().AddLogUpload({"A1", "a.log", 3, kT0 + 1, "a.log"}, &error)) << error;
  ASSERT_TRUE(store().AddLogUpload({"B2", "a.log", 4, kT0 + 2, "a.log"}, &error)) << error;
  // A path the device already has is refused, never overwritten; the same name goes elsewhere.
  EXPECT_FALSE(other->AddLogUpload({"A1", "a.log", 7, kT0 + 3, "a.log"}, &error));
  ASSERT_TRUE(store().AddLogUpload({"A1", "a~2.log", 7, kT0 + 3, "a.log"}, &error)) << error;

  std::vector<LogUploadRow> a = Got(other->LogUploads("A1"));
  std::vector<std::string> paths;
  for (const LogUploadRow& u : a) paths.push_back(u.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.log", "a~2.log", "2012/05/x.log"})) << "oldest first";
  EXPECT_EQ(a[0].bytes, 3u);
  EXPECT_EQ(a[1].bytes, 7u);
  EXPECT_EQ(a[1].name, "a.log");
  EXPECT_EQ(a[1].receivedMs, kT0 + 3);
  EXPECT_EQ(store().FindLogUpload("A1", "2012/05/x.log")->bytes, 10u);
  EXPECT_TRUE(store().FindLogUpload("A1", "b.log").missing());
  EXPECT_TRUE(store().LogUploads("C3")->empty());

  // Every device's, oldest first, bounded.
  std::vector<LogUploadRow> old = Got(store().LogUploadsBefore(kT0 + 5, 10));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[0].serial + "/" + old[0].path, "A1/a.log");
  EXPECT_EQ(old[1].serial + "/" + old[1].path, "B2/a.log");
  EXPECT_EQ(store().LogUploadsBefore(kT0 + 5, 2)->size(), 2u);

  // Of two instances removing the same upload, one is told it did.
  EXPECT_TRUE(other->RemoveLogUpload("A1", "a.log").took());
  EXPECT_TRUE(store().RemoveLogUpload("A1", "a.log").nothing());
  EXPECT_EQ(store().LogUploads("A1")->size(), 2u);
  EXPECT_EQ(store().LogUploads("B2")->size(), 1u) << "another device's upload of that name";
}

// What the inventory shows follows the logins, runs and uploads of each device, whichever
// instance saw them.
TEST_P(StoreTest, InventoryFollowsEachDevicesRuns) {
  std::string error;
  ASSERT_TRUE(store().PutDevices({Device("A1"), Device("B2"), Device("C_3")}, &error)) << error;
  int64_t r1 = AddRelease({File("a", 1, "o1")});
  int64_t r2 = AddRelease({File("b", 1, "o2")});
  std::unique_ptr<Store> other = Open();
  ASSERT_TRUE(other);
  auto row = [&](const std::string& serial) {
    Found<DeviceInventoryRow> found = other->FindDeviceInventory(serial);
    EXPECT_TRUE(found.ok()) << serial;
    return found.ok() ? *found : DeviceInventoryRow{};
  };

  DeviceInventoryRow fresh = row("C_3");
  EXPECT_EQ(fresh.createdMs, kT0);
  EXPECT_EQ(fresh.firstSeenMs + fresh.lastSeenMs + fresh.lastReleaseId + fresh.lastRunStartedMs, 0);
  EXPECT_TRUE(other->FindDeviceInventory("nobody").missing());

  store().RecordLoginRefused("A1", kT0 + 1);
  store().RecordLoginRefused("A1", kT0 + 2);
  store().RecordLoginRefused("nobody", kT0 + 2);
  EXPECT_EQ(row("A1").refusedSinceLastLogin, 2u);
  EXPECT_EQ(row("A1").lastRefusedMs, kT0 + 2);
  EXPECT_EQ(row("A1").firstSeenMs, 0) << "a refusal is not seeing the device";
  EXPECT_TRUE(other->FindDeviceInventory("nobody").missing()) << "refusals of unknown serials leave nothing";

  // A run: listed, files counted here and on another instance, closed; a late count still lands.
  ASSERT_TRUE(store().CreateSession("t1", SessionRow{"A1", r1, "", false}, kT0 + 10).took());
  DeviceInventoryRow running = row("A1");
  EXPECT_EQ(running.firstSeenMs, kT0 + 10);
  EXPECT_EQ(running.lastSeenMs, kT0 + 10);
  EXPECT_EQ(running.lastReleaseId, r1);
  EXPECT_EQ(running.lastRunStartedMs, kT0 + 10);
  EXPECT_FALSE(running.lastRunClosed);
  EXPECT_EQ(running.refusedSinceLastLogin, 0u);
  EXPECT_EQ(running.lastRefusedMs, kT0 + 2) << "the last refusal stays on record";
  other->AddRunFiles({{"t1", 3}, {"unknown", 5}});
  store().EndSession("t1", 2, kT0 + 20);
  other->AddRunFiles({{"t1", 1}});
  DeviceInventoryRow closed = row("A1");
  EXPECT_EQ(closed.lastRunFiles, 6u);
  EXPECT_TRUE(closed.lastRunClosed);
  EXPECT_EQ(closed.lastSeenMs, kT0 + 20);
  EXPECT_TRUE(store().FindSession("t1", kT0 + 20, kIdle).missing());

  // The next run starts afresh; the first sighting stays, counts for the old run go nowhere.
  ASSERT_TRUE(other->CreateSession("t2", SessionRow{"A1", r2, "", false}, kT0 + 30).took());
  store().AddRunFiles({{"t1", 4}});
  DeviceInventoryRow next = row("A1");
  EXPECT_EQ(next.firstSeenMs, kT0 + 10);
  EXPECT_EQ(next.lastReleaseId, r2);
  EXPECT_EQ(next.lastRunFiles, 0u);
  EXPECT_FALSE(next.lastRunClosed);

  // Seen without a run (offered the client, asked for the manual).
  store().RecordLoginSeen("B2", kT0 + 40);
  store().RecordLoginSeen("nobody", kT0 + 40);
  EXPECT_EQ(row("B2").firstSeenMs, kT0 + 40);
  EXPECT_EQ(row("B2").lastReleaseId, 0);
  EXPECT_EQ(row("B2").lastRunStartedMs, 0);

  ASSERT_TRUE(store().AddLogUpload({"A1", "x.log", 10, kT0, "x.log"}, &error)) << error;
  ASSERT_TRUE(store().AddLogUpload({"A1", "y.log", 5, kT0, "y.log"}, &error)) << error;
  EXPECT_EQ(row("A1").logFiles, 2u);
  EXPECT_EQ(row("A1").logBytes, 15u);
  EXPECT_TRUE(store().SetDeviceDisabled("B2", true).took());
  EXPECT_TRUE(row("B2").disabled);

  struct Case {
    InventoryFilter filter;
    std::vector<std::string> serials;
  };
  const std::vector<Case> cases = {
      {{"", 0, 0}, {"A1", "B2", "C_3"}},
      {{"a", 0, 0}, {"A1"}},       // any case
      {{"_", 0, 0}, {"C_3"}},      // not a wildcard
      {{"%", 0, 0}, {}},           // nor this
      {{"", 2, 0}, {"A1", "B2"}},  // paged
      {{"", 2, 2}, {"C_3"}},
      {{"", 0, 1}, {"B2", "C_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.serialContains + " limit " + std::to_string(c.filter.limit) + " offset " +
                 std::to_string(c.filter.offset));
    std::vector<std::string> serials;
    for (const DeviceInventoryRow& d : Got(other->ListDeviceInventory(c.filter))) serials.push_back(d.serial);
    EXPECT_EQ(serials, c.serials);
  }
  EXPECT_EQ(Got(store().CountDeviceInventory("")), 3u);
  EXPECT_EQ(Got(store().CountDeviceInventory("_")), 1u);
  EXPECT_EQ(Got(other->ListDeviceInventory({"a1", 0, 0}))[0].lastRunStartedMs, kT0 + 30);

  // A device removed and added again is new to the inventory.
  EXPECT_TRUE(store().RemoveDevice("A1").took());
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  EXPECT_EQ(row("A1").firstSeenMs, 0);
  EXPECT_EQ(row("A1").lastRunStartedMs, 0);
}

TEST_P(StoreTest, AnOlderSchemaIsUpgradedWithItsData) {
  // A database of its own, left at the first schema version.
  repo_.Write("older/.keep", "");
  std::filesystem::path root = repo_.Root() / "older";
  std::string database = FreshDatabase(GetParam());
  std::string error;
  {
    std::unique_ptr<Store> older = OpenStoreAtVersion(root, database, 1, &error);
    ASSERT_TRUE(older) << error;
    ASSERT_TRUE(older->PutDevice(Device("A1", "kept"), &error)) << error;
    EXPECT_FALSE(older->AddRelease({File("a", 1, "o")}, kT0, true, &error)) << "no releases table yet";
  }
  // Instances starting together all upgrade it, and each step is applied once.
  std::vector<std::unique_ptr<Store>> opened(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < opened.size(); ++i) {
    threads.emplace_back([&, i] { opened[i] = OpenStore(root, database, &errors[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < opened.size(); ++i) ASSERT_TRUE(opened[i]) << errors[i];
  EXPECT_EQ(opened[0]->FindDevice("A1")->passwordHash, "kept");
  std::optional<int64_t> release = opened[1]->AddRelease({File("a", 1, "o")}, kT0, true, &error);
  ASSERT_TRUE(release) << error;
  EXPECT_TRUE(opened[2]->CreateSession("t", SessionRow{"A1", *release, "", false}, kT0).took());
  EXPECT_TRUE(opened[3]->FindSession("t", kT0, kIdle).ok());
  EXPECT_EQ(LatestSchemaVersion(), 5);
  Found<DeviceInventoryRow> inventory = opened[0]->FindDeviceInventory("A1");
  ASSERT_TRUE(inventory.ok());
  EXPECT_EQ(inventory->lastReleaseId, *release);
  EXPECT_EQ(inventory->firstSeenMs, kT0);
  EXPECT_EQ(inventory->group, "");
  EXPECT_EQ(inventory->pinnedRelease, 0);
  EXPECT_EQ(Got(opened[0]->Listing("A1")).current, release) << "no rollout: the current release";
}

// A password change, removal or disabling counts at once, whichever instance made it, though
// the verifying instance remembers the earlier successful login.
TEST_P(StoreTest, DeviceChangesBeatTheRememberedLogin) {
  std::unique_ptr<Store> otherStore = Open();
  ASSERT_TRUE(otherStore);
  DeviceStore here(store_.get());
  DeviceStore admin(otherStore.get());
  std::string error;
  struct Case {
    const char* label;
    std::function<void()> change;
    const char* nowAccepted;  // nullptr: no password is
  };
  const std::vector<Case> cases = {
      {"password changed elsewhere", [&] { ASSERT_TRUE(admin.Add("A1", "new", &error)) << error; }, "new"},
      {"password changed here", [&] { ASSERT_TRUE(here.Add("A1", "new", &error)) << error; }, "new"},
      {"disabled elsewhere", [&] { EXPECT_TRUE(admin.SetDisabled("A1", true).took()); }, nullptr},
      {"removed elsewhere", [&] { EXPECT_TRUE(admin.Remove("A1").took()); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(admin.Add("A1", "old", &error)) << error;
    ASSERT_EQ(Login(here, "A1", "old"), LoginCheck::kAccepted);
    ASSERT_EQ(Login(here, "A1", "old"), LoginCheck::kAccepted) << "remembered";
    EXPECT_EQ(Login(here, "A1", "wrong"), LoginCheck::kRefused);
    c.change();
    EXPECT_EQ(Login(here, "A1", "old"), LoginCheck::kRefused);
    EXPECT_EQ((Login(here, "A1", "new") == LoginCheck::kAccepted), c.nowAccepted != nullptr);
  }
  ASSERT_TRUE(admin.Add("A1", "old", &error)) << error;
  EXPECT_TRUE(admin.SetDisabled("A1", true).took());
  EXPECT_TRUE(admin.SetDisabled("A1", false).took());
  EXPECT_EQ(Login(here, "A1", "old"), LoginCheck::kAccepted) << "enabled again";
  EXPECT_EQ(Login(here, "nobody", "old"), LoginCheck::kRefused);
  EXPECT_FALSE(Got(here.Exists("nobody")));
  EXPECT_TRUE(Got(here.Exists("A1")));
}

TEST_P(StoreTest, SessionTokensAreStoredHashed) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o")});
  SessionStore sessions(store());
  std::string token = Got(sessions.Create("A1", release));
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Got(sessions.Create("A1", release)), token);
  EXPECT_TRUE(sessions.Create("nobody", release)->empty());

  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_TRUE(store().FindSession(token, now, kIdle).missing()) << "the token itself is no key";
  EXPECT_TRUE(store().FindSession(SessionStore::TokenHash(token), now, kIdle).ok());

  std::unique_ptr<Store> otherStore = Open();
  ASSERT_TRUE(otherStore);
  SessionStore other(*otherStore);
  Found<Session> found = other.Find(token);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->serial, "A1");
  EXPECT_EQ(found->releaseId, release);
  other.SetLogDir(token, "d", false);
  EXPECT_EQ(sessions.Find(token)->logDir, "d");
  EXPECT_TRUE(sessions.Find("").missing());
  EXPECT_TRUE(sessions.Find(token.substr(1)).missing());
  other.End(token);
  EXPECT_TRUE(sessions.Find(token).missing());
}

// File requests write nothing: each instance counts its own and adds them to the run when it
// flushes or when the closing request reaches it.
TEST_P(StoreTest, FilesFetchedAreCountedPerInstanceAndReachTheRun) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o")});
  std::unique_ptr<Store> otherStore = Open();
  ASSERT_TRUE(otherStore);
  SessionStore here(store());
  auto other = std::make_unique<SessionStore>(*otherStore);
  std::string token = Got(here.Create("A1", release));
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 3; ++i) here.CountFile(token);
  for (int i = 0; i < 2; ++i) other->CountFile(token);
  EXPECT_EQ(store().FindDeviceInventory("A1")->lastRunFiles, 0u) << "nothing written per file";
  here.FlushFileCounts();
  EXPECT_EQ(store().FindDeviceInventory("A1")->lastRunFiles, 3u);
  here.FlushFileCounts();
  EXPECT_EQ(store().FindDeviceInventory("A1")->lastRunFiles, 3u) << "a count is added once";
  here.CountFile(token);
  here.End(token);
  DeviceInventoryRow closed = *store().FindDeviceInventory("A1");
  EXPECT_TRUE(closed.lastRunClosed);
  EXPECT_EQ(closed.lastRunFiles, 4u) << "the closing instance's own count goes with the close";
  other.reset();  // the other instance stops: what it counted is not lost
  EXPECT_EQ(store().FindDeviceInventory("A1")->lastRunFiles, 6u);
}

// A file lookup may be answered from this instance's memory; a device disabled or removed on
// another instance must still be refused as soon as that instance's change is told.
TEST_P(StoreTest, FileLookupsSeeDevicesEndedByAnotherInstance) {
  std::string error;
  ASSERT_TRUE(store().PutDevices({Device("A1"), Device("B2")}, &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o")});
  std::unique_ptr<Store> other = Open();
  ASSERT_TRUE(other);
  AwaitListening();
  // Remembered far longer than the test runs, so only the notification can end what is remembered.
  SessionStore here(store(), std::chrono::hours(2), std::chrono::hours(1));
  struct Case {
    const char* label;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"disabled by another instance", [&] { EXPECT_TRUE(other->SetDeviceDisabled("A1", true).took()); }},
      {"removed by another instance", [&] { EXPECT_TRUE(other->RemoveDevice("A1").took()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
    std::string token = Got(here.Create("A1", release));
    std::string kept = Got(here.Create("B2", release));
    ASSERT_FALSE(token.empty());
    for (int i = 0; i < 2; ++i) {
      Found<FileSession> found = here.FindForFile(token);
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(found->serial, "A1");
      EXPECT_EQ(found->releaseId, release);
    }
    ASSERT_TRUE(here.FindForFile(kept).ok());
    c.end();
    // The notification is delivered at the other instance's commit, then crosses the network.
    for (int i = 0; i < 10000 && here.FindForFile(token).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(here.FindForFile(token).missing());
    EXPECT_TRUE(here.Find(token).missing());
    Found<FileSession> still = here.FindForFile(kept);
    ASSERT_TRUE(still.ok()) << "another device's session";
    EXPECT_EQ(still->serial, "B2");
    here.End(kept);
  }
}

TEST_P(StoreTest, AFileLookupRefusesASessionEndedHere) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o")});
  AwaitListening();
  SessionStore here(store(), std::chrono::hours(2), std::chrono::hours(1));
  std::string token = Got(here.Create("A1", release));
  ASSERT_TRUE(here.FindForFile(token).ok());
  ASSERT_TRUE(here.FindForFile(token).ok());
  here.End(token);
  EXPECT_TRUE(here.FindForFile(token).missing());
  EXPECT_TRUE(here.FindForFile("").missing());
}

// Disabling on this instance needs no round trip through the database to be seen here.
TEST_P(StoreTest, AFileLookupRefusesADeviceDisabledHere) {
  std::string error;
  ASSERT_TRUE(store().PutDevice(Device("A1"), &error)) << error;
  int64_t release = AddRelease({File("a", 1, "o")});
  AwaitListening();
  SessionStore here(store(), std::chrono::hours(2), std::chrono::hours(1));
  std::string token = Got(here.Create("A1", release));
  ASSERT_TRUE(here.FindForFile(token).ok());
  ASSERT_TRUE(store().SetDeviceDisabled("A1", true).took());
  EXPECT_TRUE(here.FindForFile(token).missing());
}

TEST_P(StoreTest, ImportRegistersGoodLinesAndNamesTheRejectedOnes) {
  const std::string stored = HashPassword("from-hash", 1000);
  std::ostringstream csv;
  csv << "# serial,password\n"            // 1
      << "A1,pw-one\n"                    // 2
      << "A2," << stored << "\r\n"        // 3
      << "\n"                             // 4
      << "bad serial,secret-three\n"      // 5
      << "A4\n"                           // 6
      << "A5,\n"                          // 7
      << "A6,pbkdf2-sha256$1000$zz$00\n"  // 8
      << "A7,pw,with,commas\n"            // 9
      << "A1,pw-again\n";                 // 10
  std::istringstream in(csv.str());
  ImportReport report = ImportDevices(store(), in, 2);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.hashed, 3u);
  EXPECT_EQ(report.stored, 1u);
  ASSERT_EQ(report.rejected.size(), 4u);
  const std::vector<std::string> lines = {"line 5: ", "line 6: ", "line 7: ", "line 8: "};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(report.rejected[i].rfind(lines[i], 0), 0u) << report.rejected[i];
    EXPECT_EQ(report.rejected[i].find("secret"), std::string::npos) << report.rejected[i];
  }
  DeviceStore devices(store_.get());
  EXPECT_EQ(Login(devices, "A1", "pw-again"), LoginCheck::kAccepted) << "the last line of a serial wins";
  EXPECT_EQ(Login(devices, "A1", "pw-one"), LoginCheck::kRefused);
  EXPECT_EQ(store().FindDevice("A2")->passwordHash, stored) << "a stored hash is taken verbatim";
  EXPECT_EQ(Login(devices, "A2", "from-hash"), LoginCheck::kAccepted);
  EXPECT_EQ(Login(devices, "A7", "pw,with,commas"), LoginCheck::kAccepted);
  EXPECT_FALSE(Got(devices.Exists("A4")));
  EXPECT_FALSE(Got(devices.Exists("A5")));
  EXPECT_FALSE(Got(devices.Exists("A6")));
}

// pass.ini carries 9 bytes of serial and 19 of password: a device registered beyond either could
// never log in as itself (a longer serial is cut on the device and logs in as another one).
TEST_P(StoreTest, RegistrationRefusesWhatPassIniCannotCarry) {
  struct Case {
    std::string serial;
    std::string password;
    std::string reason;  // empty: registered
  };
  const std::vector<Case> cases = {
      {"s23456789", "nineteen-bytes-pw19", ""},
      {"s234567890", "pw-ten", "serial number longer than 9 bytes"},
      {"s2345", "twenty-bytes-pw-2020", "password longer than 19 bytes"},
      {"s2346", "", "empty password"},
  };
  DeviceStore devices(store_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE("add-device " + c.serial);
    std::string error;
    EXPECT_EQ(devices.Add(c.serial, c.password, &error), c.reason.empty()) << error;
    if (!c.reason.empty()) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_FALSE(Got(devices.Exists(c.serial)));
    }
    EXPECT_TRUE(c.password.empty() || error.find(c.password) == std::string::npos) << error;
  }
  EXPECT_EQ(Login(devices, "s23456789", "nineteen-bytes-pw19"), LoginCheck::kAccepted);

  std::ostringstream csv;
  csv << "i2345678,nineteen-bytes-pw19\n"                        // 1
      << "i234567890,pw-ten\n"                                   // 2
      << "i2345,twenty-bytes-pw-2020\n"                          // 3
      << "i234567891," << HashPassword("stored", 1000) << "\n";  // 4: a stored hash's serial still counts
  std::istringstream in(csv.str());
  ImportReport report = ImportDevices(store(), in, 2);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.hashed, 1u);
  const std::vector<std::string> expected = {
      "line 2: serial number longer than 9 bytes",
      "line 3: password longer than 19 bytes",
      "line 4: serial number longer than 9 bytes",
  };
  ASSERT_EQ(report.rejected.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.rejected[i].rfind(expected[i], 0), 0u) << report.rejected[i];
    EXPECT_EQ(report.rejected[i].find("pw-"), std::string::npos) << report.rejected[i];
  }
  EXPECT_EQ(Login(devices, "i2345678", "nineteen-bytes-pw19"), LoginCheck::kAccepted);
  EXPECT_FALSE(Got(devices.Exists("i2345")));
  EXPECT_FALSE(Got(devices.Exists("i234567891")));
}

}  // namespace
}  // namespace qrv::server::test
