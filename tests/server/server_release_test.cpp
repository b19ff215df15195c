// Releases: trees published into shared objects, each session served from the release it was
// listed from, roll back, prune, the first release made from card/, and the commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/card_index.h"
#include "fleet/releases.h"
#include "server_fixture.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // '/'-separated name -> content

// EVP_Digest writes raw bytes into a buffer that fits the largest digest and sets `length` to the
// size it used, 32 for SHA-256, so only those bytes go on to Hex. Tests compute object names with
// it, independently of the publishing code.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(out), length));
}

// Whatever stood at `folder` is deleted first, so afterwards it holds exactly `files`. An empty
// Tree leaves an empty folder, which the refusal cases build on.
void WriteTree(const fs::path& folder, const Tree& files) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, content] : files) {
    // A name such as "d/b.txt" needs its subfolder before the stream can create the file; for a
    // top-level name the parent is `folder` itself and nothing is made.
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << content;
  }
}

// A file that cannot be opened reads as an empty string, so the caller sees a content mismatch and
// not an exception.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// objects/ as object name -> content, temporary files and the forms beside objects apart.
std::map<std::string, std::string> Objects(const fs::path& root, bool forms = false) {
  std::map<std::string, std::string> objects;
  for (const auto& entry : fs::recursive_directory_iterator(root / "objects")) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "tmp" &&
        (name.find('.') != std::string::npos) == forms) {
      objects[name] = ReadAll(entry.path());
    }
  }
  return objects;
}

// The number of files is a big-endian 16-bit value in bytes 2 and 3 of the list, so 0x01 0x2C
// gives 1 * 256 + 44 = 300. The casts matter where char is signed: the low byte of 200 files is
// 0xC8, which would otherwise turn negative. The list must have at least 4 bytes.
size_t Count(const std::string& list) {
  return (static_cast<unsigned char>(list[2]) << 8) | static_cast<unsigned char>(list[3]);
}

// What the device is told of each file and what get.php sends for it, as "name md5hex body".
std::vector<std::string> FetchAll(Device& device, const std::string& list) {
  std::vector<std::string> seen;
  for (size_t i = 0; i < Count(list); ++i) {
    // Records of 284 bytes follow a 4-byte header, so record 2 starts at 4 + 568 = 572. The name
    // is at the front and ends at its first NUL, which c_str() cuts at; the MD5 fills the last 16
    // bytes, 268 to 283.
    std::string record = list.substr(4 + 284 * i, 284);
    // A file is asked for by its position in the list, so the body is paired with the record that
    // announced it. A missing answer still adds an entry, which keeps later entries aligned when a
    // comparison fails.
    auto file = device.Fetch(std::to_string(i));
    seen.push_back(std::string(record.c_str()) + " " + Hex(record.substr(268, 16)) + " " +
                   (file ? file->body : "(no answer)"));
  }
  return seen;
}

// The same, for a tree as its release should give it.
std::vector<std::string> Expected(const Tree& tree) {
  std::vector<std::string> expected;
  for (const auto& [name, content] : tree) {
    std::string listed = name;
    // The device is told names with backslashes, while the trees in these tests are written with
    // slashes.
    std::replace(listed.begin(), listed.end(), '/', '\\');
    expected.push_back(listed + " " + Hex(Md5(content)) + " BF" + content);
  }
  // Changing the separator can change the order: '/' sorts before '0' but '\' sorts after it, so
  // "a/x" precedes "a0" in the map while "a\x" follows "a0". FetchAll keeps the list's own order,
  // so comparing the two also checks that the list is sorted.
  std::sort(expected.begin(), expected.end());
  return expected;
}

// Sets both access and modification time to `by` before now, so a test can take a file past an age
// limit without waiting. A failed ASSERT leaves only this helper, and the calling test runs on.
void Age(const fs::path& path, std::chrono::seconds by) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - by.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// GoogleTest builds a new fixture for each test, so releases and sessions never carry over from
// one to the next. Two devices are registered so that a test can hold sessions of different
// serials side by side.
class ServerReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.AddDevice("12345", "secret");
    repo.AddDevice("777", "other");
  }

  // A staging folder outside the root, as an operator's.
  fs::path Staged(const std::string& name, const Tree& files) {
    fs::path folder = repo.Outer() / name;
    WriteTree(folder, files);
    return folder;
  }

  TempRepo repo;
};

TEST_F(ServerReleases, ContentIsStoredOnceFramedAndServed) {
  const Tree first = {{"a.txt", "same"}, {"d/b.txt", "one"}, {"d/c.txt", "same"}};
  const Tree second = {{"a.txt", "same"}, {"d/b.txt", "two"}};
  int64_t one = repo.Publish(Staged("first", first));
  int64_t two = repo.Publish(Staged("second", second));
  EXPECT_GT(two, one);

  // Five files, three contents: each once, named by its SHA-256, holding the file answer.
  const std::map<std::string, std::string> objects = {
      {Sha256Hex("same"), "BFsame"}, {Sha256Hex("one"), "BFone"}, {Sha256Hex("two"), "BFtwo"}};
  EXPECT_EQ(Objects(repo.Root()), objects);
  for (const auto& [name, content] : objects) {
    EXPECT_TRUE(fs::exists(repo.Root() / "objects" / name.substr(0, 2) / name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(repo.Root() / "objects/tmp"));

  std::vector<ReleaseRow> rows = Got(repo.OpenState()->ListReleases());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].files, 3u);
  EXPECT_EQ(rows[0].bytes, 11u);
  EXPECT_FALSE(rows[0].current);
  EXPECT_EQ(rows[1].files, 2u);
  EXPECT_EQ(rows[1].bytes, 7u);
  EXPECT_TRUE(rows[1].current);

  RunningServer server(repo.Root());
  Device device(server, "12345", "secret");
  auto list = device.Login();
  ASSERT_TRUE(list);
  EXPECT_EQ(FetchAll(device, list->body), Expected(second));
}

// A device mid-update when a release is published, and when the operator rolls back: every file
// it asks for is of the release it was listed from; new logins get the current release.
TEST_F(ServerReleases, SessionsKeepTheirReleaseAcrossPublishAndRollback) {
  const Tree oldTree = {{"a.txt", "old a"}, {"b.txt", "old b"}};
  const Tree newTree = {{"a.txt", "new a"}, {"b.txt", "new b"}};  // same sizes
  int64_t oldId = repo.Publish(Staged("old", oldTree));
  RunningServer server(repo.Root());
  Device midway(server, "12345", "secret");
  auto oldList = midway.Login();
  ASSERT_TRUE(oldList);
  EXPECT_EQ(midway.Fetch("0")->body, "BFold a");

  repo.Publish(Staged("new", newTree));
  EXPECT_EQ(midway.Fetch("1")->body, "BFold b");
  Device later(server, "777", "other");
  auto newList = later.Login();
  ASSERT_TRUE(newList);
  EXPECT_EQ(FetchAll(later, newList->body), Expected(newTree));
  EXPECT_EQ(FetchAll(midway, oldList->body), Expected(oldTree));

  ASSERT_TRUE(repo.OpenState()->MakeCurrent(oldId).took());
  Device afterRollback(server, "777", "other");
  auto rolledBack = afterRollback.Login();
  ASSERT_TRUE(rolledBack);
  EXPECT_EQ(rolledBack->body, oldList->body);
  EXPECT_EQ(FetchAll(later, newList->body), Expected(newTree));

  // f=-1 ends the session: its release no longer answers it.
  EXPECT_EQ(midway.Fetch("-1")->status, 200);
  EXPECT_EQ(midway.Fetch("0")->status, 403);
}

TEST_F(ServerReleases, PruneKeepsCurrentAndListedReleasesAndYoungObjects) {
  auto tree = [](int n) { return Tree{{"common.txt", "common"}, {"own.txt", "own " + std::to_string(n)}}; };
  std::vector<int64_t> ids;
  ids.push_back(repo.Publish(Staged("r1", tree(1))));
  RunningServer server(repo.Root());
  Device listed(server, "12345", "secret");
  auto list = listed.Login();
  ASSERT_TRUE(list);
  for (int n = 2; n <= 4; ++n) {
    ids.push_back(repo.Publish(Staged("r" + std::to_string(n), tree(n))));
  }
  std::unique_ptr<Store> store = repo.OpenState();
  ASSERT_TRUE(store->MakeCurrent(ids[1]).took());

  // Every object is past the grace period but one unnamed object a publish elsewhere may be
  // about to name; a temporary file left by a dead publish is old, another one is not.
  for (const auto& [name, content] : Objects(repo.Root())) {
    Age(*ObjectPath(repo.Root(), name), std::chrono::hours(3));
  }
  for (const auto& [name, content] : Objects(repo.Root(), true)) {
    Age(ObjectPath(repo.Root(), name.substr(0, 64))->parent_path() / name, std::chrono::hours(3));
  }
  // The forms of "own 3" (its compressed answer, its deltas from "own 1" and "own 2") and the
  // temporary file of a form whose publish died.
  const std::string own3 = Sha256Hex("own 3");
  const fs::path dying = repo.Root() / "objects/tmp/form-Ab12Cd";
  std::ofstream(dying) << "half";
  Age(dying, std::chrono::hours(3));
  size_t formsOfOwn3 = 0;
  for (const auto& [name, content] : Objects(repo.Root(), true)) formsOfOwn3 += name.compare(0, 64, own3) == 0;
  EXPECT_EQ(formsOfOwn3, 3u);
  const std::string young = Sha256Hex("being published");
  fs::create_directories(ObjectPath(repo.Root(), young)->parent_path());
  std::ofstream(*ObjectPath(repo.Root(), young)) << "BFbeing published";
  std::ofstream(repo.Root() / "objects/tmp/publish-dead") << "BFhalf";
  Age(repo.Root() / "objects/tmp/publish-dead", std::chrono::hours(3));
  std::ofstream(repo.Root() / "objects/tmp/publish-live") << "BFhalf";

  PruneReport report = Prune(*store, repo.Root(), 1);
  EXPECT_EQ(report.error, "");
  // Kept: the newest, the current one (rolled back to) and the one a live session was listed from.
  EXPECT_EQ(report.removed, std::vector<int64_t>{ids[2]});
  EXPECT_EQ(report.keptForSessions, std::vector<int64_t>{ids[0]});
  EXPECT_EQ(report.objectsRemoved, 1u);
  EXPECT_EQ(report.objectsTooYoung, 1u);
  std::map<std::string, std::string> objects = Objects(repo.Root());
  EXPECT_EQ(objects.count(Sha256Hex("own 3")), 0u);
  for (const char* kept : {"common", "own 1", "own 2", "own 4", "being published"}) {
    EXPECT_EQ(objects.count(Sha256Hex(kept)), 1u) << kept;
  }
  for (const auto& [name, content] : Objects(repo.Root(), true)) {
    EXPECT_NE(name.compare(0, 64, own3), 0) << name;
  }
  EXPECT_EQ(Objects(repo.Root(), true).count(Sha256Hex("own 4") + ".zst"), 1u);
  EXPECT_FALSE(fs::exists(repo.Root() / "objects/tmp/publish-dead"));
  EXPECT_FALSE(fs::exists(dying));
  EXPECT_TRUE(fs::exists(repo.Root() / "objects/tmp/publish-live"));
  std::vector<int64_t> left;
  for (const ReleaseRow& row : Got(store->ListReleases())) {
    left.push_back(row.id);
  }
  EXPECT_EQ(left, (std::vector<int64_t>{ids[0], ids[1], ids[3]}));
  EXPECT_EQ(Got(store->CurrentRelease()), ids[1]);
  EXPECT_EQ(FetchAll(listed, list->body), Expected(tree(1)));

  // Once its session ends, the release it held goes too, and with it its own content.
  ASSERT_EQ(listed.Fetch("-1")->status, 200);
  report = Prune(*store, repo.Root(), 1);
  EXPECT_EQ(report.removed, std::vector<int64_t>{ids[0]});
  EXPECT_EQ(Objects(repo.Root()).count(Sha256Hex("own 1")), 0u);
}

// card/ in a root without a release is published when serve starts: once, even by two instances
// starting together, and not again by a later start.
TEST_F(ServerReleases, CardIsPublishedOnceAtFirstStart) {
  Tree card;
  for (int i = 0; i < 200; ++i) {
    card["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  }
  WriteTree(repo.Root() / "card", card);
  {
    std::unique_ptr<RunningServer> a;
    std::unique_ptr<RunningServer> b;
    std::thread other([&] { b = std::make_unique<RunningServer>(repo.Root()); });
    a = std::make_unique<RunningServer>(repo.Root());
    other.join();
    ASSERT_TRUE(a->Ok() && b->Ok());
    EXPECT_EQ(Got(repo.OpenState()->ListReleases()).size(), 1u);
    Device device(*b, "12345", "secret");
    auto list = device.Login();
    ASSERT_TRUE(list);
    EXPECT_EQ(FetchAll(device, list->body), Expected(card));
  }
  repo.Write("card/added.txt", "not published");
  RunningServer again(repo.Root());
  EXPECT_EQ(Got(repo.OpenState()->ListReleases()).size(), 1u);
  Device device(again, "12345", "secret");
  auto list = device.Login();
  ASSERT_TRUE(list);
  EXPECT_EQ(Count(list->body), card.size());
}

TEST_F(ServerReleases, TreesThatCannotBeListedAreRefused) {
  int64_t current = repo.Publish(Staged("good", {{"a.txt", "a"}}));
  std::ofstream(repo.Outer() / "secret.txt") << "not for devices";
  struct Case {
    const char* label;
    std::function<fs::path()> make;
    std::string reason;  // part of the error
  };
  const std::vector<Case> cases = {
      {"missing folder", [&] { return repo.Outer() / "absent"; }, "cannot list"},
      {"empty folder", [&] { return Staged("empty", {}); }, "no file"},
      {"only a link out of the tree",
       [&] {
         fs::path tree = Staged("link", {});
         fs::create_symlink(repo.Outer() / "secret.txt", tree / "secret.txt");
         return tree;
       },
       "no file"},
      {"65536 files",
       [&] {
         fs::path tree = Staged("many", {});
         for (int i = 0; i < 65536; ++i) {
           int fd = ::open((tree / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
           EXPECT_EQ(::write(fd, "x", 1), 1);
           ::close(fd);
         }
         return tree;
       },
       "at most 65535"},
  };
  std::unique_ptr<Store> store = repo.OpenState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PublishReport report = Publish(*store, repo.Root(), c.make(), repo.Root() / "manifest-check.txt");
    EXPECT_FALSE(report.id);
    EXPECT_NE(report.error.find(c.reason), std::string::npos) << report.error;
    EXPECT_EQ(store->ListReleases()->size(), 1u);
    EXPECT_EQ(Got(store->CurrentRelease()), current);
  }
  for (const auto& [name, content] : Objects(repo.Root())) {
    EXPECT_EQ(content.find("not for devices"), std::string::npos);
  }
}

// Each file the updater could never install is named with its reason, and nothing is published.
TEST_F(ServerReleases, TreesWithFilesNoUpdaterCanInstallAreRefused) {
  int64_t current = repo.Publish(Staged("good", {{"a.txt", "a"}}));
  // A sparse file: its size is judged from the walk, so nothing of it is read.
  auto sized = [&](const std::string& label, uint64_t size) {
    fs::path tree = Staged(label, {{"a.txt", "a"}});
    int fd = ::open((tree / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return tree;
  };
  struct Case {
    const char* label;
    std::function<fs::path()> make;
    std::vector<std::string> named;  // each a line of the error: "name: reason..."
  };
  const std::vector<Case> cases = {
      {"an empty file",
       [&] {
         return Staged("empty", {{"a.txt", "a"}, {"Data/empty.bin", ""}});
       },
       {"Data\\empty.bin: empty"}},
      {"two empty files, both named",
       [&] {
         return Staged("empties", {{"x.txt", ""}, {"a.txt", "a"}, {"Data/e.bin", ""}});
       },
       {"Data\\e.bin: empty", "x.txt: empty"}},
      {"a name of 248 bytes",
       [&] {
         return Staged("long", {{"a.txt", "a"}, {"d/" + std::string(246, 'g'), "2"}});
       },
       {"d\\" + std::string(246, 'g') + ": name longer than 247 bytes"}},
      {"a name Windows cannot create",
       [&] {
         return Staged("ask", {{"a.txt", "a"}, {"why?.txt", "?"}});
       },
       {"why?.txt: name holds a character"}},
      {"a name with a colon",
       [&] {
         return Staged("colon", {{"a.txt", "a"}, {"c:d.txt", "c"}});
       },
       {"c:d.txt: name holds a character"}},
      {"a name with a line end",
       [&] {
         return Staged("newline", {{"a.txt", "a"}, {"two\nlines", "n"}});
       },
       {"two\nlines: name holds a character"}},
      {"4294967294 bytes, which wrap the answer limit",
       [&] { return sized("huge", 0xFFFFFFFEull); },
       {"big.bin: larger than 4294967293 bytes"}},
  };
  std::unique_ptr<Store> store = repo.OpenState();
  size_t objects = Objects(repo.Root()).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PublishReport report = Publish(*store, repo.Root(), c.make(), repo.Root() / "manifest-check.txt");
    EXPECT_FALSE(report.id);
    EXPECT_NE(report.error.find(" holds " + std::to_string(c.named.size()) + " file(s) no updater can install"),
              std::string::npos)
        << report.error;
    for (const std::string& line : c.named) {
      EXPECT_NE(report.error.find("\n  " + line), std::string::npos) << report.error;
    }
    EXPECT_EQ(report.error.find("a.txt:"), std::string::npos) << "a file that can be installed is not named";
    EXPECT_EQ(Got(store->ListReleases()).size(), 1u);
    EXPECT_EQ(Got(store->CurrentRelease()), current);
  }
  EXPECT_EQ(Objects(repo.Root()).size(), objects) << "a refused tree stores nothing";
}

TEST(CardIndex, WhatTheUpdaterCannotFetchOrCreate) {
  struct Case {
    std::string name;
    uint64_t size;
    bool installable;
  };
  const std::vector<Case> cases = {
      {"a.txt", 1, true},
      {"a.txt", 0, false},
      {"a.txt", 0xFFFFFFFDull, true},  // the largest size whose answer, framed, fits 32 bits
      {"a.txt", 0xFFFFFFFEull, false},
      {std::string(247, 'n'), 1, true},
      {std::string(248, 'n'), 1, false},
      {"Reports\\a b.css", 1, true},
      {"Daten\\\xC3\xBC"
       "ber.txt",
       1, true},  // UTF-8 passes as it stands
      {"a\x7F", 1, false},
      {"tab\there", 1, false},
      {"a|b", 1, false},
      {"a*b", 1, false},
      {"\"q\"", 1, false},
      {"<a>", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    EXPECT_EQ(WhyUnfetchable(c.name, c.size).empty(), c.installable) << WhyUnfetchable(c.name, c.size);
  }
}

// The commands as an operator runs them.
CommandRun Command(const std::string& arguments) { return RunServerCommand(Words(arguments)); }

// Trailing newlines go first, so "made\n12\n" gives "12". With no newline left, rfind returns npos
// and npos + 1 is 0, which yields the whole text; an empty text stays empty.
std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST_F(ServerReleases, Commands) {
  if (!fs::exists(QRV_SERVER_PROGRAM)) GTEST_SKIP() << "qrv-update-server is not built";
  const std::string root = "--root " + repo.Root().string() + " ";
  CommandRun first = Command("publish " + root + Staged("one", {{"a.txt", "1"}}).string());
  ASSERT_EQ(first.status, 0) << first.out;
  CommandRun second = Command("publish " + root + Staged("two", {{"a.txt", "22"}}).string());
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string one = LastLine(first.out);
  const std::string two = LastLine(second.out);
  EXPECT_EQ(Got(repo.OpenState()->CurrentRelease()), std::stoll(two));

  struct Case {
    std::string arguments;
    int status;
    std::string current;  // the release current afterwards
  };
  const std::vector<Case> cases = {
      {"make-current " + root + one, 0, one},    {"make-current " + root + "999", 1, one},
      {"make-current " + root + "x", 1, one},    {"make-current " + root + two, 0, two},
      {"prune " + root + "--keep many", 2, two}, {"publish " + root + (repo.Outer() / "absent").string(), 1, two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Command(c.arguments).status, c.status);
    EXPECT_EQ(std::to_string(*repo.OpenState()->CurrentRelease()), c.current);
  }

  CommandRun listing = Command("releases " + root);
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> rows;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 3u) << listing.out;
  EXPECT_EQ(rows[1].substr(0, one.size() + 1), one + " ");
  EXPECT_EQ(rows[1].back(), ' ');
  EXPECT_EQ(rows[2].substr(0, two.size() + 1), two + " ");
  EXPECT_EQ(rows[2].back(), '*');
}

}  // namespace
}  // namespace qrv::server::test
