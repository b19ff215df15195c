// Device records, serial checks, form decoding and what the request log may show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "devices.h"
#include "form.h"
#include "names.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

TEST(ServerDevices, PasswordIsStoredAsSaltedHash) {
  TempRepo repo;
  repo.AddDevice("12345", "secret");
  std::string first = repo.Read("devices/12345");
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_EQ(first.rfind("pbkdf2-sha256$100000$", 0), 0u) << first;

  DeviceStore store(repo.Root());
  EXPECT_TRUE(store.Verify("12345", "secret"));
  EXPECT_FALSE(store.Verify("12345", "Secret"));
  EXPECT_FALSE(store.Verify("12345", "secret\n"));
  EXPECT_FALSE(store.Verify("12345", ""));

  // Adding again salts afresh, and the new password replaces the old one.
  repo.AddDevice("12345", "secret");
  EXPECT_NE(repo.Read("devices/12345"), first);
  repo.AddDevice("12345", "other");
  EXPECT_FALSE(store.Verify("12345", "secret"));
  EXPECT_TRUE(store.Verify("12345", "other"));
  EXPECT_EQ(fs::status(repo.Root() / "devices/12345").permissions() & fs::perms::others_read,
            fs::perms::none);
}

TEST(ServerDevices, MalformedRecordsNeverMatch) {
  const std::string good = HashPassword("pw", 1000);
  const std::vector<std::string> records = {
      "", "pw", "pbkdf2-sha256$1000$$", "md5$1000$00$00", good.substr(0, good.size() - 2),
      "pbkdf2-sha256$x$" + good.substr(good.find('$', 14) + 1),
  };
  EXPECT_TRUE(CheckPassword(good, "pw"));
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(CheckPassword(record, "pw"));
  }
}

TEST(ServerDevices, SerialsAreCheckedBeforeNamingFiles) {
  struct Case {
    std::string serial;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"12345", true},          {"AB-cd_09", true},     {std::string(32, '9'), true},
      {"", false},              {std::string(33, '9'), false}, {"../x", false},
      {"a/b", false},           {".", false},           {"a b", false},
      {std::string("a\0b", 3), false},
  };
  TempRepo repo;
  DeviceStore store(repo.Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(IsValidSerial(c.serial), c.ok);
    std::string error;
    EXPECT_EQ(store.Add(c.serial, "pw", &error), c.ok);
  }
  // Only the valid serials named files, all inside devices/.
  for (const std::string& f : repo.AllFiles()) {
    EXPECT_EQ(f.rfind("repo/devices/", 0), 0u) << f;
  }
}

TEST(ServerForms, PercentDecoding) {
  struct Case {
    std::string body;
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"pwd=a%26b%3Dc%2Bd%25e", "pwd", "a&b=c+d%e"},
      {"pwd=a+b", "pwd", "a+b"},
      {"pwd=%zz%4", "pwd", "%zz%4"},
      {"serial=1&pwd=x&serial=2", "serial", "1"},
      {"dir=2012/05&", "dir", "2012/05"},
      {"f", "f", ""},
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
