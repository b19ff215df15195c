// The answers of update.php, get.php and manual.php, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/card_index.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// Reads four bytes, highest first: 00 00 01 02 gives 258. The casts through unsigned char stop
// bytes from 0x80 up from being sign-extended into the higher bits. The caller must make sure that
// at + 3 is inside the string.
uint32_t BigEndian32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// A list is a 4-byte header followed by 284-byte records, each starting with its name, so record 1
// starts at 288. Building from a C string stops at the name's first NUL.
std::string RecordName(const std::string& list, size_t index) { return std::string(list.c_str() + 4 + 284 * index); }

// 2012-05-01 12:30:00 UTC
const fs::file_time_type kFixedTime =
    std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1335875400}});

class ServerProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.AddDevice("12345", "secret");
    repo.AddDevice("777", "p&s=w+d%");
    repo.Write("card/Reports/table.css", "hello\n");
    repo.Write("card/Reports/a/table.css", "x");
    repo.Write("card/b.bin", Bytes(258));
    repo.Write("card/Z.txt", "zed");
    repo.Write("card/one.dat", "1");
    repo.Write("manifest-check.txt", "# judged by ver.dat\nReports/table.css|v2\nb.bin\n");
    fs::last_write_time(repo.Root() / "card/b.bin", kFixedTime);
    // The updater always says 340: no client update unless a test raises this.
    repo.Write("client/version", "340\n");
    repo.Write("client/qrv-i.exe", "MZ new client");
    repo.Write("manuals/guide.pdf", "%PDF-1.4 guide");
  }

  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // 7 is odd, so the pattern repeats only after 256 bytes and a shifted or cut answer shows
      // up. It starts 3, 10, 17 and wraps at i = 37, where 262 becomes 6.
      s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    return s;
  }

  TempRepo repo;
};

TEST_F(ServerProtocol, FileListLayout) {
  RunningServer server(repo.Root());
  ASSERT_TRUE(server.Ok());
  Device device(server, "12345", "secret");
  auto result = device.Login();
  ASSERT_TRUE(result);
  const std::string& list = result->body;

  struct Expected {
    std::string name;
    std::string content;
    bool manifestCheck;
    std::string stamp;  // empty: not checked
  };
  // Byte order: uppercase before lowercase, '\' (0x5C) after 'Z' and before 'a'.
  const std::vector<Expected> expected = {
      {"Reports\\a\\table.css", "x", false, ""},
      {"Reports\\table.css", "hello\n", true, std::string("v2") + std::string(13, '\0')},
      {"Z.txt", "zed", false, ""},
      {"b.bin", Bytes(258), true, "20120501123000" + std::string(1, '\0')},
      {"one.dat", "1", false, ""},
  };
  ASSERT_EQ(list.size(), 4 + 284 * expected.size());
  EXPECT_EQ(list[0], 'L');
  EXPECT_EQ((static_cast<unsigned char>(list[2]) << 8) | static_cast<unsigned char>(list[3]),
            static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const std::string record = list.substr(4 + 284 * i, 284);
    EXPECT_EQ(RecordName(list, i), expected[i].name);
    EXPECT_EQ(record.substr(expected[i].name.size(), 248 - expected[i].name.size()),
              std::string(248 - expected[i].name.size(), '\0'));
    EXPECT_EQ(BigEndian32(record, 248), expected[i].content.size());
    EXPECT_EQ(record[267], expected[i].manifestCheck ? 1 : 0);
    EXPECT_EQ(record.substr(268, 16), Md5(expected[i].content));
    if (!expected[i].stamp.empty()) {
      EXPECT_EQ(record.substr(252, 15), expected[i].stamp);
    }
  }
  // 258 bytes go out as 00 00 01 02; the MD5 of "1" is the well-known value.
  EXPECT_EQ(list.substr(4 + 284 * 3 + 248, 4), std::string("\0\0\1\2", 4));
  EXPECT_EQ(Hex(list.substr(4 + 284 * 4 + 268, 16)), "c4ca4238a0b923820dcc509a6f75849b");

  std::string cookie = result->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("QRVSESSION="), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(cookie.substr(11, 32).find_first_not_of("0123456789abcdef"), std::string::npos);

  // The same card gives the same list again.
  Device again(server, "12345", "secret");
  auto second = again.Login();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, list);
}

TEST_F(ServerProtocol, AnswerKindsByCredentialsAndClientVersion) {
  // Raises the version above the 340 of the setup, so that clients on either side of 341 and at it
  // can be tried.
  repo.Write("client/version", "341\n");
  RunningServer server(repo.Root());
  ASSERT_TRUE(server.Ok());
  const std::string clientUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/client/qrv-i.exe";
  struct Case {
    const char* label;
    std::string body;
    // A single letter is compared with the answer's first byte; anything longer must match the
    // whole answer.
    std::string expectedPrefix;  // the whole answer when it is a client update
  };
  const std::vector<Case> cases = {
      {"wrong password", "serial=12345&pwd=wrong&clientversion=341", "I"},
      {"unknown serial", "serial=99999&pwd=secret&clientversion=341", "I"},
      {"serial naming a path", "serial=../devices/12345&pwd=secret&clientversion=341", "I"},
      {"empty password", "serial=12345&pwd=&clientversion=341", "I"},
      {"older client", "serial=12345&pwd=secret&clientversion=340", "Client Update: " + clientUrl},
      {"same client", "serial=12345&pwd=secret&clientversion=341", "L"},
      {"newer client", "serial=12345&pwd=secret&clientversion=342", "L"},
      {"no version", "serial=12345&pwd=secret", "L"},
      {"version not a number", "serial=12345&pwd=secret&clientversion=abc", "L"},
      {"escaped metacharacters", "serial=777&pwd=p%26s%3Dw%2Bd%25&clientversion=341", "L"},
      {"unescaped metacharacters", "serial=777&pwd=p&s=w+d%&clientversion=341", "I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The body carries the credentials, so the Device's own stay empty. A new one for each case
    // keeps cookies from carrying over.
    Device device(server, "", "");
    auto result = device.Form("/script/update.php", c.body);
    ASSERT_TRUE(result);
    if (c.expectedPrefix.size() > 1) {
      EXPECT_EQ(result->body, c.expectedPrefix);
      continue;
    }
    ASSERT_GE(result->body.size(), 2u);
    EXPECT_EQ(result->body.substr(0, 1), c.expectedPrefix);
    // A session comes with a file list and not with a login failure.
    EXPECT_EQ(result->has_header("Set-Cookie"), c.expectedPrefix == "L");
  }

  // The announced client is served by GET, as is.
  auto client = server.Client().Get("/client/qrv-i.exe");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->body, "MZ new client");
}

TEST_F(ServerProtocol, ClientUpdateNeedsTheFile) {
  repo.Write("client/version", "341\n");
  // The version file still announces 341, but there is no client to download, so an old client
  // gets the normal list.
  fs::remove(repo.Root() / "client/qrv-i.exe");
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto result = device.Login("340");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.substr(0, 1), "L");
}

TEST_F(ServerProtocol, FileAnswersFollowTheSessionsList) {
  repo.Write("card/big.bin", Bytes(1 << 20));
  RunningServer server(repo.Root());
  Device a(server, "12345", "secret");
  auto listA = a.Login();
  ASSERT_TRUE(listA);
  size_t count = static_cast<size_t>((static_cast<unsigned char>(listA->body[2]) << 8) |
                                     static_cast<unsigned char>(listA->body[3]));
  // Five files from the setup and big.bin, whose 1 MiB also tests a large answer.
  ASSERT_EQ(count, 6u);
  for (size_t i = 0; i < count; ++i) {
    std::string name = RecordName(listA->body, i);
    SCOPED_TRACE(name);
    auto file = a.Fetch(std::to_string(i));
    ASSERT_TRUE(file);
    std::string path = "card/" + name;
    // Listed names use backslashes, while the repository's paths use slashes.
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(file->body, "BF" + repo.Read(path));
  }

  // A file published later is in B's list but not in A's: each session keeps its release.
  repo.Write("card/Reports/b.css", "new");
  // Publishing while the server runs makes a new current release; A logged in before it and B logs
  // in after.
  repo.Publish();
  Device b(server, "777", "p%26s%3Dw%2Bd%25");
  auto listB = b.Login();
  ASSERT_TRUE(listB);
  ASSERT_EQ(listB->body.size(), 4 + 284 * 7u);
  // The new file sorts between "Reports\a\table.css" and "Reports\table.css", so index 1 now means
  // b.css for B and still table.css for A. The two fetches below depend on this shift.
  ASSERT_EQ(RecordName(listB->body, 1), "Reports\\b.css");
  EXPECT_EQ(b.Fetch("1")->body, "BFnew");
  EXPECT_EQ(a.Fetch("1")->body, "BFhello\n");

  struct Refusal {
    const char* label;
    std::string cookie;
    std::string index;
  };
  std::string cookieA = a.Cookie();
  const std::vector<Refusal> refusals = {
      {"index past the list", cookieA, std::to_string(count)},
      {"negative index", cookieA, "-2"},
      {"index not a number", cookieA, "1x"},
      {"no session", "", "0"},
      {"made-up session", "QRVSESSION=00000000000000000000000000000000", "0"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    // Overwrites the session kept by the device, so each case sends exactly the cookie it names,
    // or none when it is empty.
    a.Cookie() = r.cookie;
    auto answer = a.Fetch(r.index);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.substr(0, 2), "BF");
    EXPECT_GE(answer->status, 400);
  }

  // f=-1 ends A's session; B's goes on.
  a.Cookie() = cookieA;
  EXPECT_TRUE(a.Fetch("-1"));
  EXPECT_NE(a.Fetch("0")->body.substr(0, 2), "BF");
  EXPECT_EQ(b.Fetch("1")->body, "BFnew");
}

// A release copied as `cp -p` does: same sizes and times, new content. Its list and files are
// the new ones, though nothing but the content tells the releases apart.
TEST_F(ServerProtocol, ReleaseWithSameSizesAndTimesGetsItsOwnDigests) {
  fs::last_write_time(repo.Root() / "card/Z.txt", kFixedTime);
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto before = device.Login();
  ASSERT_TRUE(before);
  ASSERT_EQ(RecordName(before->body, 2), "Z.txt");
  EXPECT_EQ(before->body.substr(4 + 284 * 2 + 268, 16), Md5("zed"));
  repo.Write("card/Z.txt", "ZED");
  fs::last_write_time(repo.Root() / "card/Z.txt", kFixedTime);
  fs::remove(repo.Root() / "card/one.dat");
  repo.Publish();
  auto after = device.Login();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->body.size(), 4 + 284 * 4u);
  ASSERT_EQ(RecordName(after->body, 2), "Z.txt");
  EXPECT_EQ(after->body.substr(4 + 284 * 2 + 252, 15), before->body.substr(4 + 284 * 2 + 252, 15));
  EXPECT_EQ(after->body.substr(4 + 284 * 2 + 268, 16), Md5("ZED"));
  EXPECT_EQ(device.Fetch("2")->body, "BFZED");
}

TEST_F(ServerProtocol, ANameFillingTheFieldIsListed) {
  // "d\" + 245 bytes = 247 bytes, the most the 248-byte field holds with its NUL.
  const std::string fits = std::string(245, 'f');
  repo.Write("card/d/" + fits, "1");
  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto result = device.Login();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->body.size(), 4 + 284 * 6u);
  EXPECT_EQ(RecordName(result->body, 4), "d\\" + fits);
}

TEST_F(ServerProtocol, EmptyCardGivesAnErrorText) {
  // A repository of its own, because the fixture's card already holds files. The device exists, so
  // the login itself is not what fails.
  TempRepo other;
  other.AddDevice("12345", "secret");
  RunningServer server(other.Root());
  Device device(server, "12345", "secret");
  auto result = device.Login();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->body.empty());
  EXPECT_EQ(std::string("LCI").find(result->body[0]), std::string::npos) << result->body;
  EXPECT_FALSE(result->has_header("Set-Cookie"));
}

TEST(ServerListEncoding, CountMustFitSixteenBits) {
  struct Case {
    size_t files;
    bool listed;
  };
  // Both edges and their neighbours: 65535 is FF FF, the most two bytes can hold, and 65536 would
  // wrap to 0. An empty list is refused as well.
  const std::vector<Case> cases = {{0, false}, {1, true}, {65535, true}, {65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    // Default entries are enough, since the checks look at the count and the total size, not at
    // the records.
    std::vector<ReleaseFile> list(c.files);
    std::optional<std::string> answer = EncodeListAnswer(list);
    ASSERT_EQ(answer.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(answer->size(), 4 + 284 * c.files);
      EXPECT_EQ(static_cast<unsigned char>((*answer)[2]), (c.files >> 8) & 0xFF);
      EXPECT_EQ(static_cast<unsigned char>((*answer)[3]), c.files & 0xFF);
    }
  }
}

TEST_F(ServerProtocol, ManualAnswers) {
  // Named after the serial, which makes it that device's own manual; guide.pdf from the setup is
  // the shared one.
  repo.Write("manuals/12345.pdf", "%PDF-1.4 own");
  RunningServer server(repo.Root());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    const char* label;
    std::string body;
    std::string answer;  // empty: a login failure starting with 'I'
    std::string pdf;
  };
  const std::vector<Case> cases = {
      {"own manual", "serial=12345&pwd=secret", "PDF AT: " + base + "/manuals/12345.pdf", "%PDF-1.4 own"},
      // 12345.pdf sorts first but belongs to another device.
      {"shared manual", "serial=777&pwd=p%26s%3Dw%2Bd%25", "PDF AT: " + base + "/manuals/guide.pdf", "%PDF-1.4 guide"},
      {"wrong password", "serial=12345&pwd=nope", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Device device(server, "", "");
    auto result = device.Form("/script/manual.php", c.body);
    ASSERT_TRUE(result);
    if (c.answer.empty()) {
      ASSERT_GE(result->body.size(), 2u);
      EXPECT_EQ(result->body[0], 'I');
      continue;
    }
    EXPECT_EQ(result->body, c.answer);
    // 8 is the length of "PDF AT: ". Cutting that and the base off leaves the path, such as
    // "/manuals/guide.pdf", to fetch.
    auto pdf = server.Client().Get(c.answer.substr(8 + base.size()).c_str());
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->body, c.pdf);
    EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  }
  // The encoded slashes spell ../devices/12345, a path that leaves the manuals folder, so the
  // answer has to be 404.
  auto outside = server.Client().Get("/manuals/..%2Fdevices%2F12345");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

}  // namespace
}  // namespace qrv::server::test
