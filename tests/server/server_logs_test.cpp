// Log folders and uploads: where files land, and what never lands anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/names.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

// Gives each test a fresh repository with one device and one card file. The tests start the server
// themselves, after this setup.
class ServerLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.AddDevice("12345", "secret");
    repo.Write("card/a.txt", "a");
  }

  std::vector<std::string> Baseline() const { return repo.AllFiles(); }

  TempRepo repo;
};

TEST_F(ServerLogs, UploadsLandUnderTheAnnouncedFolder) {
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  ASSERT_TRUE(device.Login());

  // Files of the log root come before any announcement; later files follow the last one.
  ASSERT_EQ(device.Upload("root.log", "r")->status, 200);
  ASSERT_EQ(device.Form("/script/logsetdir.php", "dir=2012/05")->status, 200);
  // The length is given explicitly because the content starts with a NUL, which would otherwise
  // end the string at once.
  ASSERT_EQ(device.Upload("a b.log", std::string("\0\1\2", 3))->status, 200);
  // The doubled and trailing slashes are dropped: the files are looked for under 2012/06 below.
  ASSERT_EQ(device.Form("/script/logsetdir.php", "dir=2012//06/")->status, 200);
  ASSERT_EQ(device.Upload("c.log", "c")->status, 200);
  ASSERT_EQ(device.Upload("c.log", "c again")->status, 200);

  EXPECT_EQ(repo.Read("logs/12345/root.log"), "r");
  EXPECT_EQ(repo.Read("logs/12345/2012/05/a b.log"), std::string("\0\1\2", 3));
  EXPECT_EQ(repo.Read("logs/12345/2012/06/c.log"), "c");
  EXPECT_EQ(repo.Read("logs/12345/2012/06/c~2.log"), "c again") << "an earlier upload is never replaced";
  std::vector<std::string> files = repo.AllFiles();
  // No temporary file stays behind.
  for (const std::string& f : files) {
    EXPECT_EQ(f.find(".upload-"), std::string::npos) << f;
  }
}

TEST_F(ServerLogs, TraversalAttemptsWriteNothing) {
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  ASSERT_TRUE(device.Login());
  // Taken after the server's start and the login, so files those two create do not count as
  // changes.
  std::vector<std::string> before = Baseline();

  // Form values are percent-decoded, so several entries hide the forbidden byte: "a%5Cb" stands
  // for a\b and "%2Fetc" for /etc.
  const std::vector<std::string> badDirs = {
      "..",    "../x", "a/../../b", "/etc",  "%2Fetc", "C:/x", "c:",
      "a%5Cb", "a\\b", "a%00b",     "a%01b", "a%0Ab",  "./..", "2012/..%2F..",
  };
  for (const std::string& dir : badDirs) {
    SCOPED_TRACE("dir=" + dir);
    auto announce = device.Form("/script/logsetdir.php", "dir=" + dir);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->status, 403);
    // Until a valid announcement, nothing is stored: not even under the log root.
    auto upload = device.Upload("x.log", "x");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 403);
  }

  // A valid folder first, so that the refusals below come from the names and not from a missing
  // announcement.
  ASSERT_EQ(device.Form("/script/logsetdir.php", "dir=ok")->status, 200);
  // The last name is 256 bytes, one more than the usual file name limit of 255.
  const std::vector<std::string> badNames = {
      "",
      "..",
      ".",
      "../evil.log",
      "a/b.log",
      "a\\b.log",
      "/etc/passwd",
      "C:x.log",
      std::string("a\0b", 3),
      "tab\there",
      std::string(256, 'n'),
  };
  for (const std::string& name : badNames) {
    SCOPED_TRACE("name=" + name);
    auto upload = device.Upload(name, "x");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 403);
  }

  // Right credentials but no Login, so there is no cookie: uploading and announcing both need a
  // session.
  Device stranger(server, "12345", "secret");
  auto noSession = stranger.Upload("x.log", "x");
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 403);
  EXPECT_EQ(stranger.Form("/script/logsetdir.php", "dir=a")->status, 403);

  // The list covers the folder above the root too, so a file that escaped by one level would show.
  // Empty folders are not listed.
  EXPECT_EQ(repo.AllFiles(), before);
}

TEST(LogDirNames, Normalize) {
  struct Case {
    std::string dir;
    bool ok;
    std::string normalized;
  };
  // The empty folder is valid and stands for the log root itself. Repeated and trailing slashes
  // are tidied, while a leading slash or a "." part is refused.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"2012/05", true, "2012/05"},
      {"a//b/", true, "a/b"},
      {"/a", false, ""},
      {"a/./b", false, ""},
      {"a/b:c", false, ""},
      {std::string(1024, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // A marker that matches no expected value, so a success that leaves the output unwritten fails
    // the comparison.
    std::string normalized = "unset";
    EXPECT_EQ(NormalizeLogDir(c.dir, &normalized), c.ok);
    if (c.ok) {
      EXPECT_EQ(normalized, c.normalized);
    }
  }
}

}  // namespace
}  // namespace qrv::server::test
