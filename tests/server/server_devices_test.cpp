// Device records, serial checks, form decoding and what the request log may show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/devices.h"
#include "common/form.h"
#include "common/names.h"
#include "server_fixture.h"
#include "store/store.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

TEST(ServerDevices, PasswordIsStoredAsSaltedHash) {
  TempRepo repo;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(repo.Root(), "", &error);
  ASSERT_TRUE(store) << error;
  DeviceStore devices(store.get());
  ASSERT_TRUE(devices.Add("12345", "secret", &error)) << error;
  std::string first = store->FindDevice("12345")->passwordHash;
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_EQ(first.rfind("pbkdf2-sha256$100000$", 0), 0u) << first;

  EXPECT_EQ(Login(devices, "12345", "secret"), LoginCheck::kAccepted);
  EXPECT_EQ(Login(devices, "12345", "Secret"), LoginCheck::kRefused);
  EXPECT_EQ(Login(devices, "12345", "secret\n"), LoginCheck::kRefused);
  EXPECT_EQ(Login(devices, "12345", ""), LoginCheck::kRefused);

  // Adding again salts afresh, and the new password replaces the old one.
  ASSERT_TRUE(devices.Add("12345", "secret", &error)) << error;
  EXPECT_NE(store->FindDevice("12345")->passwordHash, first);
  repo.AddDevice("12345", "other");
  EXPECT_EQ(Login(devices, "12345", "secret"), LoginCheck::kRefused);
  EXPECT_EQ(Login(devices, "12345", "other"), LoginCheck::kAccepted);
  EXPECT_EQ(fs::status(repo.Root() / "state.db").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

// The fast derivation must give PBKDF2's own answers: RFC 7914's SHA-256 vectors, and a password
// longer than a hash block (hashed first).
TEST(ServerDevices, RecordsMatchStandardPbkdf2) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {"passwd", "73616c74", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "4e61436c", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::string record = "pbkdf2-sha256$" + std::to_string(c.iterations) + "$" + c.salt + "$" + c.hash;
    EXPECT_TRUE(CheckPassword(record, c.password));
    EXPECT_FALSE(CheckPassword(record, c.password + "x"));
  }
  std::string longPassword(200, 'p');
  EXPECT_TRUE(CheckPassword(HashPassword(longPassword, 10), longPassword));
  EXPECT_FALSE(CheckPassword(HashPassword(longPassword, 10), longPassword.substr(1)));
}

// Roots from before the store kept one file per device: those are imported once, and the files
// are not read again.
TEST(ServerDevices, OlderRootsDeviceFilesAreImportedOnce) {
  TempRepo repo;
  repo.Write("devices/12345", HashPassword("old-pw", 1000) + "\n");
  repo.Write("devices/bad..name", HashPassword("x", 1000) + "\n");
  repo.Write("devices/99999", "not a record\n");
  repo.Write("card/a.txt", "a");
  {
    RunningServer server(repo.Root());
    ASSERT_TRUE(server.Ok());
    Device device(server, "12345", "old-pw");
    auto answer = device.Login();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  repo.Write("devices/12345", HashPassword("changed-pw", 1000) + "\n");
  repo.Write("devices/55555", HashPassword("new-pw", 1000) + "\n");
  std::string error;
  std::unique_ptr<Store> store = OpenStore(repo.Root(), "", &error);
  ASSERT_TRUE(store) << error;
  DeviceStore devices(store.get());
  EXPECT_EQ(Login(devices, "12345", "old-pw"), LoginCheck::kAccepted);
  EXPECT_EQ(Login(devices, "12345", "changed-pw"), LoginCheck::kRefused);
  EXPECT_FALSE(Got(devices.Exists("55555")));
  EXPECT_FALSE(Got(devices.Exists("99999")));
}

// A remembered login stands only for the same serial, stored record and password.
TEST(ServerDevices, LoginMemoryRecallsOnlyTheSameLogin) {
  struct Case {
    const char* label;
    std::string serial;
    std::string record;
    std::string password;
    bool recalled;
  };
  const std::vector<Case> cases = {
      {"same", "A1", "rec", "pw", true},
      {"other password", "A1", "rec", "pw2", false},
      {"changed record", "A1", "rec2", "pw", false},
      {"record and password split elsewhere", "A1", "re", "cpw", false},
      {"other serial", "B2", "rec", "pw", false},
  };
  LoginMemory memory;
  memory.Remember("A1", "rec", "pw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(memory.Recalls(c.serial, c.record, c.password), c.recalled);
  }
  memory.Forget("A1");
  EXPECT_FALSE(memory.Recalls("A1", "rec", "pw"));
  // Another process's memory (another key) knows nothing of this one's.
  LoginMemory other;
  EXPECT_FALSE(other.Recalls("A1", "rec", "pw"));
}

// A store that cannot open stops the server before it serves, saying why, and the database
// URL's password is never part of the reason.
TEST(ServerDevices, ServerWithoutItsStoreDoesNotStart) {
  TempRepo repo;
  repo.Write("card/a.txt", "a");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://qrv:hunter2@127.0.0.1:1/fleet", "cannot connect to postgresql://qrv:***@127.0.0.1:1/fleet"},
      {"postgresql://qrv@127.0.0.1:1/fleet?sslmode=disable&password=hunter2",
       "postgresql://qrv@127.0.0.1:1/fleet?sslmode=disable&password=***"},
      {"mysql://qrv:hunter2@127.0.0.1/fleet", "postgresql://"},
  };
  for (const auto& [database, reason] : cases) {
    SCOPED_TRACE(reason);
    ServerOptions options;
    options.root = repo.Root();
    options.port = 0;
    options.database = database;
    UpdateServer server(options);
    std::string error;
    EXPECT_FALSE(server.Bind(&error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(ServerDevices, MalformedRecordsNeverMatch) {
  const std::string good = HashPassword("pw", 1000);
  const std::vector<std::string> records = {
      "",
      "pw",
      "pbkdf2-sha256$1000$$",
      "md5$1000$00$00",
      good.substr(0, good.size() - 2),
      "pbkdf2-sha256$x$" + good.substr(good.find('$', 14) + 1),
  };
  EXPECT_TRUE(CheckPassword(good, "pw"));
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(CheckPassword(record, "pw"));
  }
}

TEST(ServerDevices, SerialsAreCheckedBeforeStoring) {
  struct Case {
    std::string serial;
    bool ok;          // a serial the server can look up
    bool registered;  // ...and one a device's pass.ini can carry (9 bytes)
  };
  const std::vector<Case> cases = {
      {"12345", true, true},
      {"AB-cd_09", true, true},
      {std::string(9, '9'), true, true},
      {std::string(10, '9'), true, false},
      {std::string(32, '9'), true, false},
      {"", false, false},
      {std::string(33, '9'), false, false},
      {"../x", false, false},
      {"a/b", false, false},
      {".", false, false},
      {"a b", false, false},
      {std::string("a\0b", 3), false, false},
  };
  TempRepo repo;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(repo.Root(), "", &error);
  ASSERT_TRUE(store) << error;
  DeviceStore devices(store.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(IsValidSerial(c.serial), c.ok);
    EXPECT_EQ(devices.Add(c.serial, "pw", &error), c.registered);
    EXPECT_EQ(store->FindDevice(c.serial).ok(), c.registered);
  }
}

TEST(ServerForms, PercentDecoding) {
  struct Case {
    std::string body;
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"pwd=a%26b%3Dc%2Bd%25e", "pwd", "a&b=c+d%e"}, {"pwd=a+b", "pwd", "a+b"},          {"pwd=%zz%4", "pwd", "%zz%4"},
      {"serial=1&pwd=x&serial=2", "serial", "1"},    {"dir=2012/05&", "dir", "2012/05"}, {"f", "f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto form = ParseForm(c.body);
    ASSERT_EQ(form.count(c.field), 1u);
    EXPECT_EQ(form[c.field], c.value);
  }
  EXPECT_EQ(CookieValue("a=1; QRVSESSION=abc ;b=2", "QRVSESSION"), "abc");
  EXPECT_EQ(CookieValue("XQRVSESSION=abc", "QRVSESSION"), "");
}

TEST(ServerRequestLog, OneLinePerRequestWithoutSecrets) {
  TempRepo repo;
  repo.AddDevice("12345", "s3cr3t-pw");
  repo.Write("card/a.txt", "a");
  StderrCapture capture;
  std::string cookie;
  {
    RunningServer server(repo.Root());
    Device device(server, "12345", "s3cr3t-pw");
    ASSERT_TRUE(device.Login());
    cookie = device.Cookie();
    ASSERT_TRUE(device.Fetch("0"));
    ASSERT_TRUE(device.Fetch("-1"));
  }
  std::string log = capture.Text();
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  ASSERT_GT(cookie.size(), 11u);
  EXPECT_EQ(log.find(cookie.substr(11)), std::string::npos) << log;
  EXPECT_NE(log.find("POST /script/update.php 200 288 "), std::string::npos) << log;
  EXPECT_NE(log.find("POST /script/get.php 200 3 "), std::string::npos) << log;
}

}  // namespace
}  // namespace qrv::server::test
