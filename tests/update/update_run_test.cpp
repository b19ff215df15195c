// Whole update runs through the real main dialog against loopback servers: every answer of the
// file-list request, every way the file loop can end, the manifest, batch mode, and the hand-over
// to a new copy of the utility.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/texts.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window.h"
#include "support/scripted_responder.h"
#include "update/requests_in_flight.h"
#include "update/digest.h"
#include "update/partial_file.h"
#include "update/protocol.h"
#include "update/self_replacement.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

constexpr unsigned kNoIcon = 0;
constexpr unsigned kWarning = kMbIconWarning;
constexpr unsigned kInformation = kMbIconInformation;

const std::wstring kConnecting = L"Connecting to server...";
const std::wstring kOk = L" OK\r\n\r\n";
const std::wstring kError = L" Error\r\n\r\n";
const std::wstring kUpToDate = L"Your software is up to date.\r\nNo update is required at this time.";

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ChooseTextTable(1033); }
  void TearDown() override { SetAllocationLimitForTesting(0); }

  RunOutcome Run(bool batch = false) {
    RunOptions options;
    options.batch = batch;
    options.baseUrl = server_.server().BaseUrlW();
    return RunUpdateThroughDialog(options);
  }

  TempCard card_;
  FakeUpdateServer server_;
};

void ExpectBoxes(const RunOutcome& outcome, const std::vector<Box>& expected, const std::string& label) {
  ASSERT_EQ(outcome.boxes.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outcome.boxes[i].text, expected[i].text) << label << " box " << i;
    EXPECT_EQ(outcome.boxes[i].flags, expected[i].flags) << label << " box " << i;
  }
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Every answer to the file-list request that ends the run before any file is looked at.
TEST_F(UpdateRunTest, EveryAnswerThatEndsTheRun) {
  const std::string oneRecord = ListAnswerFor({{"a.txt", "abc"}});
  const std::string tooLongList = "L" + std::string("\0\0\1", 3) + Repeat('x', kMaxListAnswerBytes - 3);
  const struct {
    const char* label;
    std::string answer;
    std::wstring status;
    Box box;
  } kCases[] = {
      {"one byte, even an I", "I", kConnecting + kError, {L"Invalid Response from server", kNoIcon}},
      {"login failure", "Ix", kConnecting + kOk, {L"Incorrect serial number or password", kNoIcon}},
      {"client update with another scheme",
       "Client Update: ftp://host/x",
       kConnecting + kOk,
       {L"Invalid Response from server", kNoIcon}},
      {"client update URL longer than the client takes",
       "Client Update: http://" + Repeat('u', 493),
       kConnecting + kOk,
       {L"Invalid Response from server", kNoIcon}},
      {"list of count 0", std::string("L\0\0\0", 4), kConnecting + kOk, {L"Invalid Response from server", kWarning}},
      {"list below 30 bytes", "L" + Repeat('\1', 28), kConnecting + kOk, {L"Invalid Response from server", kWarning}},
      {"list one byte too long", oneRecord + "z", kConnecting + kOk, {L"Invalid Response from server (#2)", kWarning}},
      {"list longer than any list", tooLongList, kConnecting + kOk, {L"Invalid Response from server (#2)", kWarning}},
      {"an error page", "<html>500</html>", kConnecting + kOk + kError, {L"Invalid Response from server", kWarning}},
  };
  for (const auto& c : kCases) {
    server_.server().ClearRequests();
    server_.SetListAnswer(c.answer);
    const RunOutcome outcome = Run();
    EXPECT_EQ(outcome.status, c.status) << c.label;
    ExpectBoxes(outcome, {c.box}, c.label);
    EXPECT_TRUE(server_.FileRequests().empty()) << c.label << ": no file or closing request";
    EXPECT_TRUE(outcome.restarts.empty()) << c.label;
    EXPECT_FALSE(card_.Exists("ver.dat")) << c.label;
  }
}

TEST_F(UpdateRunTest, NoServerAndNoCredentials) {
  ScriptedResponder closer(ScriptedAnswer{"", ScriptedAnswer::Then::kClose, false});
  RunOptions options;
  options.baseUrl = closer.BaseUrlW();
  RunOutcome outcome = RunUpdateThroughDialog(options);
  EXPECT_EQ(outcome.status, kConnecting + kError);
  ExpectBoxes(outcome, {{L"Cannot connect to server", kNoIcon}}, "no answer");

  // Empty credentials: only the message; nothing is sent and the status box stays as it was.
  const size_t before = server_.Requests().size();
  options.baseUrl = server_.server().BaseUrlW();
  options.passIni = "serial=12345\npass=\n";
  outcome = RunUpdateThroughDialog(options);
  ExpectBoxes(outcome, {{L"Need User ID and Password", kNoIcon}}, "no credentials");
  EXPECT_EQ(outcome.status, L"");
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(UpdateRunTest, RequestCarriesCredentialsAndFlags) {
  server_.Serve({{"a.txt", "abc"}});
  Run();
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/script/update.php");
  EXPECT_EQ(requests[0].body, "serial=12345&pwd=secret&notify=1&clientversion=340");
  EXPECT_EQ(requests[0].Header("User-Agent"), "qrv-updater/1.0");
}

TEST_F(UpdateRunTest, OneFileRunLogsEachStepAndRecordsTheManifest) {
  const std::vector<ServedFile> files = {{"docs\\a.txt", "abc"}};
  server_.Serve(files);
  const RunOutcome outcome = Run();
  EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading file: docs\\a.txt\r\n " + L" * 3 bytes:" + kOk);
  ExpectBoxes(outcome, {{L"Update complete", kInformation}}, "one file");
  EXPECT_EQ(card_.Read("docs/a.txt"), "abc");
  EXPECT_EQ(card_.Read("ver.dat"), ManifestFor(files));
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"0", "-1"}));
  EXPECT_FALSE(card_.Exists(WideToUtf8(PartialFile::kTemporaryName)));
}

TEST_F(UpdateRunTest, UpToDateRunChangesNothing) {
  const std::vector<ServedFile> files = {{"a.txt", "abc"}, {"b\\c.bin", std::string("\0\1\2", 3)}};
  server_.Serve(files);
  card_.Write("a.txt", "abc");
  card_.Write("b/c.bin", std::string("\0\1\2", 3));
  card_.Write("ver.dat", "old manifest");
  const RunOutcome outcome = Run();
  EXPECT_EQ(outcome.status, kConnecting + kOk + L"  * " + kUpToDate);
  ExpectBoxes(outcome, {{kUpToDate, kInformation}}, "up to date");
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"-1"}));
  EXPECT_EQ(card_.Read("ver.dat"), "old manifest");

  // In batch mode the same run shows nothing and the window closes by itself.
  const RunOutcome batch = Run(true);
  EXPECT_TRUE(batch.closedByItself);
  EXPECT_TRUE(batch.boxes.empty());
  EXPECT_EQ(batch.status, kConnecting + kOk);
  EXPECT_EQ(batch.restarts, (std::vector<uintptr_t>{kRestartCloseOnly}));
}

TEST_F(UpdateRunTest, PartialListFetchesWhatDiffersAndWritesEveryRecord) {
  std::vector<ServedFile> files = {{"same.txt", "same"}, {"changed.txt", "new content"}, {"size-only.txt", "abcd"}};
  server_.Serve(files);
  card_.Write("same.txt", "same");
  card_.Write("changed.txt", "old content");  // same size, other digest
  card_.Write("size-only.txt", "abc");
  const RunOutcome outcome = Run(true);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"1", "2", "-1"}));
  EXPECT_EQ(card_.Read("changed.txt"), "new content");
  EXPECT_EQ(card_.Read("size-only.txt"), "abcd");
  const std::string manifest = card_.Read("ver.dat");
  ASSERT_EQ(manifest.size(), 3 * 284u);
  EXPECT_EQ(manifest, ManifestFor(files));
  EXPECT_EQ(manifest.substr(284 + 248, 4), std::string("\x0B\x00\x00\x00", 4));  // size little-endian
}

// Card files are digested ahead of the run on a second thread. A file the run replaces and the
// list names again must be judged by what the run wrote, not by what was read before: here the
// later record wants the old content back, so it must be fetched again.
TEST_F(UpdateRunTest, AFileTheRunReplacedIsJudgedAgainByItsNewContent) {
  std::vector<ServedFile> files;
  for (int i = 0; i < 40; ++i) files.push_back({"pad" + std::to_string(i) + ".txt", "pad"});
  files.push_back({"twice.txt", "new"});
  files.push_back({"twice.txt", "old"});
  server_.Serve(files);
  for (int i = 0; i < 40; ++i) card_.Write("pad" + std::to_string(i) + ".txt", "pad");
  card_.Write("twice.txt", "old");
  const RunOutcome outcome = Run(true);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"40", "41", "-1"}));
  EXPECT_EQ(card_.Read("twice.txt"), "old");
}

// The same file named twice in other spellings: the later record wants the content the card had
// before the run, so it must be fetched again after the first one replaced it.
TEST_F(UpdateRunTest, EverySpellingOfAReplacedFileIsJudgedAgain) {
  struct Case {
    const char* first;
    const char* second;
  };
  std::vector<Case> cases = {
      {"a/b.txt", "a\\b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"a\\b.txt", "a\\.\\b.txt"},
      {"./a/b.txt", "a\\b.txt"},
  };
  // The Windows file system folds case and drops a name's trailing dots.
#ifdef _WIN32
  cases.push_back({"a\\b.txt", "A\\B.TXT"});
  cases.push_back({"a\\b.txt", "a\\b.txt."});
#endif
  for (const Case& c : cases) {
    const std::string label = std::string(c.first) + " then " + c.second;
    TempCard card;
    FakeUpdateServer server;
    std::vector<ServedFile> files;
    for (int i = 0; i < 20; ++i) files.push_back({"pad" + std::to_string(i) + ".txt", "pad"});
    files.push_back({c.first, "yyy"});
    files.push_back({c.second, "xxx"});
    server.Serve(files);
    for (int i = 0; i < 20; ++i) card.Write("pad" + std::to_string(i) + ".txt", "pad");
    card.Write("a/b.txt", "xxx");
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    EXPECT_TRUE(outcome.boxes.empty()) << label;
    EXPECT_EQ(server.FileRequests(), (std::vector<std::string>{"20", "21", "-1"})) << label;
    EXPECT_EQ(card.Read("a/b.txt"), "xxx") << label;
  }
}

TEST_F(UpdateRunTest, ManifestJudgedFiles) {
  const struct {
    const char* label;
    std::string manifest;  // "" = no ver.dat
    bool fetched;
  } kCases[] = {
      {"matching stamp and digest", ManifestFor({{"m.dat", "card", 1, "stamp-1"}}), false},
      {"no ver.dat", "", true},
      {"other stamp", ManifestFor({{"m.dat", "card", 1, "stamp-2"}}), true},
      {"card file changed since", ManifestFor({{"m.dat", "cord", 1, "stamp-1"}}), true},
      {"first of two records decides", ManifestFor({{"m.dat", "card", 1, "stamp-1"}, {"m.dat", "x", 1, "other"}}),
       false},
  };
  for (const auto& c : kCases) {
    TempCard card;
    FakeUpdateServer server;
    // The listed digest is not the card's: with manifestCheck only the manifest's counts.
    std::string list = ListAnswerFor({{"m.dat", "srvr", 1, "stamp-1"}, {"z.txt", "zed"}});
    server.SetListAnswer(list);
    server.SetFileReply(0, "BFcard");
    server.SetFileReply(1, "BFzed");
    card.Write("m.dat", "card");
    if (!c.manifest.empty()) card.Write("ver.dat", c.manifest);
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    RunUpdateThroughDialog(options);
    const auto requests = server.FileRequests();
    const bool fetched = std::find(requests.begin(), requests.end(), "0") != requests.end();
    EXPECT_EQ(fetched, c.fetched) << c.label;
    // Fetched or judged current, the record keeps the digest of the card's file.
    const std::string manifest = card.Read("ver.dat");
    ASSERT_EQ(manifest.size(), 2 * 284u) << c.label;
    EXPECT_EQ(manifest.substr(268, 16), Md5Bytes("card")) << c.label;
    EXPECT_EQ(manifest.substr(252, 15), std::string("stamp-1") + std::string(8, '\0')) << c.label;
  }
}

// Every way the file loop can stop; the files before the failure stay, the manifest does not
// change, the closing request still goes out and "Update failed" is shown even in batch mode.
TEST_F(UpdateRunTest, EveryWayTheLoopAborts) {
  const struct {
    const char* label;
    int failingIndex;
    std::string reply;        // get.php answer for index 2 ("" = the real content)
    std::string cardBefore;   // a card path made as a file (or "dir:" + path as a folder)
    std::wstring statusTail;  // after "Downloading file: <name>\r\n "
    std::wstring box;
  } kCases[] = {
      {"answer of exactly BF", 2, "BF", "", L"", L"Download cannot be completed (2)"},
      {"answer longer than the largest file", 2, "BF" + Repeat('z', 14), "", L"", L"Download cannot be completed (2)"},
      {"answer without BF", 2, "XYdata", "", L" * 4 bytes:" + kError, L"Download cannot be completed (3)"},
      {"content shorter than listed", 2, "BFthr", "", L" * 3 bytes:" + kError, L"Download cannot be completed (4)"},
      {"content longer than listed", 2, "BFthree!!", "", L" * 7 bytes:" + kError, L"Download cannot be completed (4)"},
      {"content of the listed size but another digest", 2, "BFThree", "", L" * 5 bytes:" + kError,
       L"Download cannot be completed (4)"},
      {"folder blocked by a file", 2, "", "sub", L" * 5 bytes:" + kError, L"Cannot create file (1003)"},
      {"file blocked by a folder", 2, "", "dir:sub/deeper/c.txt", L" * 5 bytes:" + kError, L"Cannot create file (3)"},
  };
  for (const auto& c : kCases) {
    TempCard card;
    FakeUpdateServer server;
    const std::vector<ServedFile> files = {{"a.txt", "one"},
                                           {"b.txt", "two"},
                                           {"sub\\deeper\\c.txt", "three"},
                                           {"d.txt", "four"},
                                           {"e.txt", "five and more"}};
    server.Serve(files);
    if (!c.reply.empty()) server.SetFileReply(c.failingIndex, c.reply);
    if (c.cardBefore.rfind("dir:", 0) == 0) {
      std::filesystem::create_directories(card.Path() / c.cardBefore.substr(4));
    } else if (!c.cardBefore.empty()) {
      card.Write(c.cardBefore, "in the way");
    }
    card.Write("ver.dat", "old manifest");
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    ExpectBoxes(outcome, {{c.box, kNoIcon}, {L"Update failed", kWarning}}, c.label);
    const std::wstring fetchLine = L"Downloading file: sub\\deeper\\c.txt\r\n ";
    const std::wstring expectedTail = fetchLine + c.statusTail;
    EXPECT_EQ(outcome.status.substr(outcome.status.size() - std::min(outcome.status.size(), expectedTail.size())),
              expectedTail)
        << c.label;
    EXPECT_EQ(card.Read("a.txt"), "one") << c.label;
    EXPECT_EQ(card.Read("b.txt"), "two") << c.label;
    EXPECT_FALSE(card.Exists("d.txt")) << c.label;
    EXPECT_EQ(card.Read("ver.dat"), "old manifest") << c.label;
    ExpectRequestsUpTo(server.FileRequests(), 2, 5, c.label);
    ExpectNoTemporaries(card, c.label);
  }
}

// Holds back the answers of some file requests until others have been answered, and notes how
// many file requests the server had seen when the first held one went out.
class AnswerOrder {
 public:
  // `waitsFor[i]`: the indices that must be answered before index i is.
  explicit AnswerOrder(std::map<int, std::vector<int>> waitsFor) : waitsFor_(std::move(waitsFor)) {}

  void Hold(int index) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (index >= 0) seen_.insert(index);
    changed_.notify_all();
    const auto rule = waitsFor_.find(index);
    if (rule != waitsFor_.end()) {
      // A safety bound only: a run that never sends the others fails the test instead of hanging.
      const bool met = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
        return std::all_of(rule->second.begin(), rule->second.end(), [&](int i) { return answered_.count(i) != 0; });
      });
      if (met && seenWhenHeldOut_ == 0) seenWhenHeldOut_ = seen_.size();
    }
    answered_.insert(index);
    changed_.notify_all();
  }
  size_t seenWhenHeldOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seenWhenHeldOut_;
  }

 private:
  const std::map<int, std::vector<int>> waitsFor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> seen_;
  std::set<int> answered_;
  size_t seenWhenHeldOut_ = 0;
};

std::wstring FetchedLine(const std::string& name, const std::string& content) {
  return L"Downloading file: " + Utf8ToWide(name) + L"\r\n " + L" * " + std::to_wstring(content.size()) + L" bytes:";
}

// Several file requests are in flight at once, each with the session's cookie, and answers that
// finish out of order are still installed and reported strictly in list order.
TEST_F(UpdateRunTest, RequestsOverlapYetFilesAreTakenInListOrder) {
  std::vector<ServedFile> files;
  for (int i = 0; i < 7; ++i) files.push_back({"dir\\f" + std::to_string(i) + ".txt", "content " + std::to_string(i)});
  server_.Serve(files);
  server_.SetListCookie("sid=s3ss10n");
  // The first answer waits for the next three, so they finish first.
  AnswerOrder order({{0, {1, 2, 3}}});
  server_.HoldFileAnswers([&order](int index) { order.Hold(index); });
  const RunOutcome outcome = Run();
  server_.HoldFileAnswers(nullptr);

  EXPECT_GE(order.seenWhenHeldOut(), 4u) << "at least four requests in flight while the first was held";
  EXPECT_LE(order.seenWhenHeldOut(), RequestsInFlight::kFilesInFlight) << "no more in flight than the run allows";
  std::wstring expected = kConnecting + kOk;
  for (const ServedFile& file : files) expected += FetchedLine(file.name, file.content) + kOk;
  EXPECT_EQ(outcome.status, expected);
  ExpectBoxes(outcome, {{L"Update complete", kInformation}}, "seven files");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(card_.Read("dir/f" + std::to_string(i) + ".txt"), files[i].content);
  EXPECT_EQ(card_.Read("ver.dat"), ManifestFor(files));
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "-1"}));
  ExpectNoTemporaries(card_, "seven files");
  for (const RecordedRequest& request : server_.Requests()) {
    if (request.path != "/script/get.php") continue;
    EXPECT_EQ(request.Header("Cookie"), "sid=s3ss10n") << "f=" << request.Field("f");
  }
}

// The first record that fails, in list order, ends the run, whichever answer came first: what
// arrived for later records is thrown away, and a later failure that arrives first changes
// nothing until its turn.
TEST_F(UpdateRunTest, TheFirstFailureInListOrderEndsTheRun) {
  const std::vector<ServedFile> files = {
      {"a.txt", "one"}, {"b.txt", "two"}, {"c.txt", "three"}, {"d.txt", "four"}, {"e.txt", "five"}};
  const struct {
    const char* label;
    int failing;
    std::map<int, std::vector<int>> order;
  } kCases[] = {
      {"the failing answer arrives after later good ones", 1, {{1, {2, 3}}}},
      {"a later failing answer arrives before an earlier good one", 3, {{1, {3}}}},
  };
  for (const auto& c : kCases) {
    TempCard card;
    FakeUpdateServer server;
    server.Serve(files);
    server.SetFileReply(c.failing, "XYdata");
    AnswerOrder order(c.order);
    server.HoldFileAnswers([&order](int index) { order.Hold(index); });
    card.Write("ver.dat", "old manifest");
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    server.HoldFileAnswers(nullptr);

    EXPECT_GT(order.seenWhenHeldOut(), 0u) << c.label << ": the held answer went out after the later ones";
    ExpectBoxes(outcome, {{L"Download cannot be completed (3)", kNoIcon}, {L"Update failed", kWarning}}, c.label);
    std::wstring expected = kConnecting + kOk;
    for (int i = 0; i < c.failing; ++i) expected += FetchedLine(files[i].name, files[i].content) + kOk;
    expected += L"Downloading file: " + Utf8ToWide(files[c.failing].name) + L"\r\n " + L" * 4 bytes:" + kError;
    EXPECT_EQ(outcome.status, expected) << c.label;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(card.Exists(files[i].name), i < c.failing) << c.label << " " << files[i].name;
    }
    EXPECT_EQ(card.Read("ver.dat"), "old manifest") << c.label;
    ExpectRequestsUpTo(server.FileRequests(), c.failing, 5, c.label);
    ExpectNoTemporaries(card, c.label);
  }
}

// Large files are digested on a second thread while they arrive: the digest must still be that
// of every byte written, in order, across many receives and from one file to the next.
TEST_F(UpdateRunTest, LargeFilesAreInstalledOnlyWithTheirListedDigest) {
  std::string first(700 * 1024, '\0');
  std::string second(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + i / 4096);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 13 + i / 65536);
  std::string secondSwapped = second;
  std::swap(secondSwapped[100], secondSwapped[second.size() - 100]);
  const struct {
    const char* label;
    std::string secondReply;  // "" = the listed content
    bool installed;
  } kCases[] = {
      {"the listed content", "", true},
      {"the listed size with two bytes swapped", "BF" + secondSwapped, false},
  };
  for (const auto& c : kCases) {
    TempCard card;
    FakeUpdateServer server;
    const std::vector<ServedFile> files = {{"big\\first.bin", first}, {"big\\second.bin", second}, {"small.txt", "x"}};
    server.Serve(files);
    if (!c.secondReply.empty()) server.SetFileReply(1, c.secondReply);
    RunOptions options;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    EXPECT_EQ(card.Read("big/first.bin"), first) << c.label;
    if (c.installed) {
      ExpectBoxes(outcome, {{L"Update complete", kInformation}}, c.label);
      EXPECT_EQ(card.Read("big/second.bin"), second) << c.label;
      EXPECT_EQ(card.Read("ver.dat"), ManifestFor(files)) << c.label;
    } else {
      ExpectBoxes(outcome, {{L"Download cannot be completed (4)", kNoIcon}, {L"Update failed", kWarning}}, c.label);
      EXPECT_FALSE(card.Exists("big/second.bin")) << c.label;
      EXPECT_FALSE(card.Exists("ver.dat")) << c.label;
    }
  }
}

// Answers that end badly on the wire: cut off before their announced length is a failed
// transfer; cut off where no length was announced, or with a length that lies, is a content
// that is not the listed one. Either way the card keeps its copy.
TEST_F(UpdateRunTest, AnswerCutShortNeverReplacesTheFile) {
  const std::string list = ListAnswerFor({{"a.txt", "0123456789"}});
  const struct {
    const char* label;
    std::string fileAnswer;
    std::wstring statusTail;
    std::wstring box;
  } kCases[] = {
      {"closes before its length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBF0", L"",
       L"Download cannot be completed (1)"},
      {"closes cleanly without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nBF01234",
       L" * 5 bytes:" + kError, L"Download cannot be completed (4)"},
      {"a length that lies", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nBF0123456789",
       L" * 5 bytes:" + kError, L"Download cannot be completed (4)"},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("a.txt", "old");
    ScriptedResponder responder;
    responder.Script({
        {ScriptedResponder::HttpAnswer(200, list.data(), list.size())},
        {c.fileAnswer},
        {ScriptedResponder::HttpAnswer(200, "")},
    });
    RunOptions options;
    options.baseUrl = responder.BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    ExpectBoxes(outcome, {{c.box, kNoIcon}, {L"Update failed", kWarning}}, c.label);
    EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading file: a.txt\r\n " + c.statusTail) << c.label;
    EXPECT_EQ(card.Read("a.txt"), "old") << c.label;
    EXPECT_FALSE(card.Exists("ver.dat")) << c.label;
    EXPECT_FALSE(card.Exists(WideToUtf8(PartialFile::kTemporaryName))) << c.label;
    EXPECT_EQ(responder.ConnectionCount(), 3u) << c.label;  // list, file, closing request
  }
}

// After a failed file the link may be gone: the closing request, whose answer nobody reads,
// must not hold the run for the minute a silent server would otherwise get.
TEST_F(UpdateRunTest, ClosingRequestAfterAFailureDoesNotWaitOutASilentServer) {
  const std::string list = ListAnswerFor({{"a.txt", "0123456789"}});
  ScriptedResponder responder;
  responder.Script({
      {ScriptedResponder::HttpAnswer(200, list.data(), list.size())},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBF0"},
      {"", ScriptedAnswer::Then::kStall},
  });
  RunOptions options;
  options.batch = true;
  options.baseUrl = responder.BaseUrlW();
  // Well above the closing request's own bound, well below the stall time-out of a transfer.
  options.runLimitMs = 30000;
  const RunOutcome outcome = RunUpdateThroughDialog(options);
  EXPECT_TRUE(outcome.closedByItself) << "the run waited on the silent closing request";
  EXPECT_EQ(outcome.BoxTexts(), (std::vector<std::wstring>{L"Download cannot be completed (1)", L"Update failed"}));
  ASSERT_EQ(responder.Requests().size(), 3u);
  EXPECT_NE(responder.Requests()[2].find("f=-1"), std::string::npos);
  responder.ReleaseStalls();
}

// A loop that stops while later requests are out: the server handles each of them before the
// closing request, which it takes as the end of the run; here they take it a while.
TEST_F(UpdateRunTest, TheClosingRequestComesAfterEveryRequestSentAhead) {
  std::vector<ServedFile> files;
  for (int i = 0; i < 6; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "content " + std::to_string(i)});
  const struct {
    const char* label;
    int failing;
  } kCases[] = {
      {"the first file fails", 0},
      {"a middle file fails", 2},
  };
  for (const auto& c : kCases) {
    // Outlive the server, whose handlers may still be at work when the run has ended.
    std::mutex mutex;
    std::vector<int> handled;
    FakeUpdateServer server;
    TempCard card;
    server.Serve(files);
    server.SetFileReply(c.failing, "XYdata");
    server.HoldFileAnswers([&, failing = c.failing](int index) {
      if (index > failing) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard<std::mutex> lock(mutex);
      handled.push_back(index);
    });
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    ExpectBoxes(outcome, {{L"Download cannot be completed (3)", kNoIcon}, {L"Update failed", kWarning}}, c.label);
    // A request the run gave up on but sent is still handled after a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(handled.empty()) << c.label;
    EXPECT_EQ(handled.back(), -1) << c.label
                                  << ": handled after the closing request: " << ::testing::PrintToString(handled);
    EXPECT_GT(handled.size(), static_cast<size_t>(c.failing + 2)) << c.label << ": requests were sent ahead";
  }
}

// Files the list names with a slot's names are card files like any other: installed, kept and
// judged current by the next run, whatever the run's own pieces do meanwhile.
TEST_F(UpdateRunTest, AListedFileWithASlotsNameIsACardFileLikeAnyOther) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<ServedFile> files = {
      {"~qrv-i.0.part", "listed part"}, {"~qrv-i.1.own", "listed side file"}, {"big.bin", big}};
  server_.Serve(files);
  const RunOutcome first = Run(true);
  EXPECT_TRUE(first.boxes.empty()) << ::testing::PrintToString(first.BoxTexts());
  EXPECT_EQ(card_.Read("~qrv-i.0.part"), "listed part");
  EXPECT_EQ(card_.Read("~qrv-i.1.own"), "listed side file");
  EXPECT_TRUE(card_.Read("big.bin") == big);
  EXPECT_EQ(card_.Read("ver.dat"), ManifestFor(files));

  server_.server().ClearRequests();
  const RunOutcome again = Run(true);
  EXPECT_TRUE(again.boxes.empty());
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"-1"})) << "the next run finds them current";
  EXPECT_EQ(card_.Read("~qrv-i.0.part"), "listed part");
  EXPECT_EQ(card_.Read("~qrv-i.1.own"), "listed side file");
}

// Names that could reach outside the card root are refused before anything is looked at or
// created, with the number a folder failure carries.
TEST_F(UpdateRunTest, UnsafeNamesAreRefused) {
  const char* kNames[] = {"..\\escape.txt", "a/../../escape.txt", "\\root.txt",
                          "/root.txt",      "C:\\x.txt",          "\\\\host\\share\\x.txt",
                          "x:y.txt",        "ctl\x01.txt",        ""};
  for (const char* name : kNames) {
    TempCard card;
    FakeUpdateServer server;
    server.Serve({{"ok.txt", "fine"}, {name, "evil"}, {"later.txt", "never"}});
    RunOptions options;
    options.batch = true;
    options.baseUrl = server.server().BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    ExpectBoxes(outcome, {{L"Cannot create file (1002)", kNoIcon}, {L"Update failed", kWarning}}, name);
    EXPECT_EQ(server.FileRequests(), (std::vector<std::string>{"0", "-1"})) << name;
    EXPECT_EQ(card.Read("ok.txt"), "fine");
    EXPECT_FALSE(card.Exists("later.txt"));
    EXPECT_FALSE(std::filesystem::exists(card.Path().parent_path() / "escape.txt")) << name;
    EXPECT_TRUE(outcome.status.size() >= kError.size() &&
                outcome.status.compare(outcome.status.size() - kError.size(), kError.size(), kError) == 0)
        << name;
  }
}

TEST_F(UpdateRunTest, NamesAreUtf8Everywhere) {
  const std::string name = "R\xC3\xA9sum\xC3\xA9s\\caf\xC3\xA9.txt";
  const std::vector<ServedFile> files = {{name, "latte"}};
  server_.Serve(files);
  const RunOutcome outcome = Run();
  // Read through the wide file interface: a narrow std::filesystem path is not UTF-8 on Windows.
  qrv::fs::FilePtr file = qrv::fs::OpenFile(L"R\u00e9sum\u00e9s\\caf\u00e9.txt", "rb");
  ASSERT_NE(file, nullptr);
  char content[16] = {};
  const size_t got = std::fread(content, 1, sizeof(content), file.get());
  file.reset();
  EXPECT_EQ(std::string(content, got), "latte");
  EXPECT_NE(outcome.status.find(L"Downloading file: R\u00e9sum\u00e9s\\caf\u00e9.txt\r\n"), std::wstring::npos);
  // Judged current by the same decoded name on the next run.
  server_.server().ClearRequests();
  const RunOutcome again = Run();
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"-1"}));
  ExpectBoxes(again, {{kUpToDate, kInformation}}, "second run");
}

TEST_F(UpdateRunTest, ManifestThatCannotBeWrittenFailsTheRun) {
  server_.Serve({{"a.txt", "abc"}});
  card_.Write("ver.dat/in the way", "a folder where the manifest goes");
  const RunOutcome outcome = Run();
  ExpectBoxes(outcome, {{L"Update failed", kWarning}}, "ver.dat");
  EXPECT_EQ(card_.Read("ver.dat/in the way"), "a folder where the manifest goes");
  EXPECT_EQ(card_.Read("a.txt"), "abc");
  EXPECT_FALSE(card_.Exists(WideToUtf8(PartialFile::kTemporaryName)));
}

// Every name a record can carry installs, up to 247 bytes in the card root, where a temporary
// beside the target would be longer than the card allows; and what a killed run left behind
// is gone after the next one, even when that run fetches nothing.
TEST_F(UpdateRunTest, LongestNamesInstallAndNoTemporaryOutlivesARun) {
  std::vector<ServedFile> files;
  for (const size_t length : {244u, 245u, 246u, 247u}) {
    files.push_back({Repeat('n', length - 4 - (length - 244)) + Repeat('x', length - 244) + ".txt", "long"});
  }
  files.push_back({"sub\\" + Repeat('s', 243), "deep"});
  server_.Serve(files);
  const RunOutcome outcome = Run(true);
  EXPECT_TRUE(outcome.boxes.empty());
  for (const ServedFile& file : files) {
    std::string path = file.name;
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(card_.Read(path), file.content) << file.name.size();
  }
  EXPECT_EQ(card_.Read("ver.dat"), ManifestFor(files));

  card_.Write(WideToUtf8(PartialFile::kTemporaryName), "left by a killed run");
  server_.server().ClearRequests();
  const RunOutcome again = Run(true);
  EXPECT_TRUE(again.boxes.empty());
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"-1"}));
  EXPECT_FALSE(card_.Exists(WideToUtf8(PartialFile::kTemporaryName)));
}

TEST_F(UpdateRunTest, OutOfMemoryEndsTheRunWithInternalError) {
  const struct {
    const char* label;
    uint64_t limit;
    std::vector<std::string> fileRequests;
  } kCases[] = {
      {"decoded list", 100, {}},  // two records need 568 bytes
  };
  for (const auto& c : kCases) {
    server_.server().ClearRequests();
    server_.Serve({{"a.txt", "abc"}, {"big.bin", Repeat('b', 4000)}});
    SetAllocationLimitForTesting(c.limit);
    const RunOutcome outcome = Run();
    SetAllocationLimitForTesting(0);
    ExpectBoxes(outcome, {{L"Internal Error #1", kNoIcon}}, c.label);
    EXPECT_EQ(server_.FileRequests(), c.fileRequests) << c.label;
    EXPECT_FALSE(card_.Exists("a.txt")) << c.label;
  }
}

TEST_F(UpdateRunTest, NewStylesheetIsPropagatedEvenAfterAFailure) {
  server_.Serve({{"Reports\\table.css", "master"}, {"bad.bin", "y"}});
  server_.SetFileReply(1, "no");
  card_.Write("Reports/a/table.css", "old");
  const RunOutcome outcome = Run(true);
  ExpectBoxes(outcome, {{L"Download cannot be completed (2)", kNoIcon}, {L"Update failed", kWarning}}, "css");
  EXPECT_EQ(card_.Read("Reports/a/table.css"), "master");
  EXPECT_EQ(card_.Read("AppData/VYR/Reports/table.css"), "master");
}

// The file list brings a new utility. The card's own program fetches only that record, restores
// every other record from the manifest, and asks the window to restart into the copy; any other
// build is not that program and updates the whole card, the copy as a plain file.
TEST_F(UpdateRunTest, SelfReplacementRun) {
  const std::vector<ServedFile> installed = {{"a.txt", "old a"}, {"Support\\updater\\qrv-i.exe", "MZ old"}};
  const std::vector<ServedFile> files = {
      {"a.txt", "new a"}, {"Support\\updater\\qrv-i.exe", "MZ new"}, {"b.txt", "bee"}};
  server_.Serve(files);
  card_.Write("qrv-i.exe", "MZ old");
  card_.Write("a.txt", "old a");
  card_.Write("ver.dat", ManifestFor(installed));
  const RunOutcome outcome = Run();
  if (!proc::RunsAsCardProgram()) {
    EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"0", "1", "2", "-1"}));
    ExpectBoxes(outcome, {{L"Update complete", kInformation}}, "whole card");
    EXPECT_TRUE(outcome.restarts.empty());
    EXPECT_EQ(outcome.status.find(L"Downloading client udate"), std::wstring::npos);
    EXPECT_EQ(card_.Read("Support/updater/qrv-i.exe"), "MZ new");
    EXPECT_EQ(card_.Read("a.txt"), "new a");
    EXPECT_EQ(card_.Read("b.txt"), "bee");
    EXPECT_EQ(card_.Read("qrv-i.exe"), "MZ old");
    EXPECT_EQ(card_.Read("ver.dat"), ManifestFor(files));
    EXPECT_FALSE(card_.Exists("new_qrv-i.exe"));
    // The next run finds the card current, though the card's program still differs.
    server_.server().ClearRequests();
    ExpectBoxes(Run(), {{kUpToDate, kInformation}}, "next run");
    EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"-1"}));
    return;
  }
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"1", "-1"}));
  EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading client udate... \r\n" +
                                L"Downloading file: Support\\updater\\qrv-i.exe\r\n " + L" * 6 bytes:" + kOk);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(outcome.restarts, (std::vector<uintptr_t>{kRestartPrepareSelfReplacement}));
  EXPECT_EQ(card_.Read("Support/updater/qrv-i.exe"), "MZ new");
  EXPECT_EQ(card_.Read("a.txt"), "old a");
  EXPECT_FALSE(card_.Exists("b.txt"));
  // a.txt restored from the manifest, the utility's record as fetched, b.txt as listed.
  EXPECT_EQ(card_.Read("ver.dat"), ManifestFor({installed[0], files[1], files[2]}));

  // Acted on, the restart copies the Support copy, which fails the signature check here
  // (no publisher signature), so it is deleted and the user told.
  RunOptions options;
  options.actOnRestart = true;
  options.baseUrl = server_.server().BaseUrlW();
  card_.Write("ver.dat", ManifestFor(installed));
  const RunOutcome acted = RunUpdateThroughDialog(options);
  ExpectBoxes(acted, {{LookupText(kTextUpdateNotSigned), kWarning}}, "restart");
  EXPECT_FALSE(card_.Exists("new_qrv-i.exe"));
}

TEST_F(UpdateRunTest, RunningCopyMatchingItsRecordIsNotReplaced) {
  server_.Serve({{"Support\\updater\\qrv-i.exe", "MZ same"}, {"a.txt", "abc"}});
  card_.Write("qrv-i.exe", "MZ same");
  const RunOutcome outcome = Run();
  EXPECT_EQ(server_.FileRequests(), (std::vector<std::string>{"0", "1", "-1"}));
  EXPECT_TRUE(outcome.restarts.empty());
  ExpectBoxes(outcome, {{L"Update complete", kInformation}}, "no self-replacement");
}

TEST_F(UpdateRunTest, ClientUpdateDownloadsTheNewCopy) {
  server_.server().Answer("/client/qrv-i.exe", Reply{200, "MZ signed copy"});
  server_.SetListAnswer("Client Update: " + server_.server().BaseUrl() + "/client/qrv-i.exe");
  RunOutcome outcome = Run();
  EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading client udate... \r\n" + kOk);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(outcome.restarts, (std::vector<uintptr_t>{kRestartStartNewCopy}));
  EXPECT_EQ(card_.Read("new_qrv-i.exe"), "MZ signed copy");
  EXPECT_TRUE(server_.FileRequests().empty());

  // A copy that cannot be written: nothing half-written is left, the user is told.
  std::filesystem::remove(card_.Path() / "new_qrv-i.exe");
  card_.Write("new_qrv-i.exe/in the way", "a folder where the copy goes");
  outcome = Run();
  EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading client udate... \r\n" + kError);
  ExpectBoxes(outcome, {{L"Cannot create file (0)", kNoIcon}}, "not writable");
  EXPECT_TRUE(outcome.restarts.empty());
  EXPECT_EQ(card_.Read("new_qrv-i.exe/in the way"), "a folder where the copy goes");
  EXPECT_FALSE(card_.Exists(WideToUtf8(PartialFile::kTemporaryName)));
}

// No copy, or one that never ends: the download fails and nothing is written.
TEST_F(UpdateRunTest, ClientUpdateThatCannotBeFetched) {
  const struct {
    const char* label;
    ScriptedAnswer answer;
  } kCases[] = {
      {"connection closed", {"", ScriptedAnswer::Then::kClose, false}},
      {"endless answer", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nMZ", ScriptedAnswer::Then::kFlood}},
  };
  for (const auto& c : kCases) {
    ScriptedResponder copySource(c.answer);
    server_.SetListAnswer("Client Update: " + copySource.BaseUrl() + "/client/qrv-i.exe");
    const RunOutcome outcome = Run();
    EXPECT_EQ(outcome.status, kConnecting + kOk + L"Downloading client udate... \r\n" + kError) << c.label;
    ExpectBoxes(outcome, {{L"Error downloading data", kNoIcon}}, c.label);
    EXPECT_TRUE(outcome.restarts.empty()) << c.label;
    EXPECT_FALSE(card_.Exists("new_qrv-i.exe")) << c.label;
    EXPECT_FALSE(card_.Exists(WideToUtf8(PartialFile::kTemporaryName))) << c.label;
  }
}

}  // namespace
}  // namespace qrv::test

namespace qrv::test {
namespace {

std::string DigestHex(const std::string& bytes) {
  FileDigest digest{};
  EXPECT_TRUE(ComputeBytesDigest(bytes.data(), bytes.size(), &digest));
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) text += {kHex[byte >> 4], kHex[byte & 15]};
  return text;
}

// What a file request carries for each features header of the list answer: a server that names
// none gets today's request (as the updater sent it before it knew any form), one that names an encoding gets it
// offered, one that serves deltas is told the MD5 of the card's older copy. The answer is plain each time and installed
// as today.
TEST(UpdateRunForms, AFileRequestCarriesOnlyWhatTheServerNamed) {
  const std::string fresh = "fresh content";
  const std::string list = ListAnswerFor({{"a.txt", fresh}});
  const std::string have = "have=" + DigestHex("old copy");
  const struct {
    const char* features;  // null: no header
    const char* offer;     // the Accept-Encoding line, or null for none
    bool delta;
  } kCases[] = {
      {nullptr, nullptr, false},
      {"resume, frames", nullptr, false},
      {"zstd", "zstd", false},
      {"GZIP", "gzip", false},
      {"gzip, zstd", "zstd, gzip", false},
      {"delta", nullptr, true},
      {"resume, zstd, delta", "zstd", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.features == nullptr ? "(none)" : c.features);
    TempCard card;
    card.Write("a.txt", "old copy");
    ScriptedResponder responder;
    const std::string header = c.features == nullptr ? "" : std::string("X-Qrv-Features: ") + c.features + "\r\n";
    responder.Script({
        {ScriptedResponder::HttpAnswer(200, list, header)},
        {ScriptedResponder::HttpAnswer(200, "BF" + fresh)},
        {ScriptedResponder::HttpAnswer(200, "")},
    });
    RunOptions options;
    options.batch = true;
    options.baseUrl = responder.BaseUrlW();
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    EXPECT_TRUE(outcome.boxes.empty());
    EXPECT_EQ(card.Read("a.txt"), fresh);
    const std::vector<std::string> requests = responder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string& get = requests[1];
    if (c.offer == nullptr && !c.delta) {
      // A server that names neither gets today's request, byte for byte.
      EXPECT_EQ(get, "POST /script/get.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(responder.port()) +
                         "\r\nUser-Agent: qrv-updater/1.0\r\nAccept: */*\r\nContent-Length: 3\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n\r\nf=0");
    }
    const size_t body = get.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(get.substr(body + 4), c.delta ? "f=0&" + have : std::string("f=0"));
    const bool offered = get.find("\r\nAccept-Encoding: ") != std::string::npos;
    EXPECT_EQ(offered, c.offer != nullptr);
    if (c.offer != nullptr) {
      EXPECT_NE(get.find(std::string("\r\nAccept-Encoding: ") + c.offer + "\r\n"), std::string::npos) << get;
    }
    // The closing request is today's, whatever the server named.
    EXPECT_EQ(requests[2].find("Accept-Encoding"), std::string::npos);
  }
}

}  // namespace
}  // namespace qrv::test
