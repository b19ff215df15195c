#include "services/log_upload.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "services/log_upload_fixture.h"
#include "support/loopback_server.h"
#include "support/scripted_responder.h"
#include "support/temp_card.h"
#include "transport/fault_retry.h"
#include "transport/http_client.h"
#include "transport/server.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The announced path, by itself.

struct AnnouncementCase {
  const char* name;
  // The folder to announce with the search pattern still attached, as the walk passes it.
  std::wstring fullPattern;
  LogAnnouncement expected;
  // What the output string must hold afterwards; empty for both kNone and kTooLong.
  std::wstring announced;
};

// The expected values drop the first 8 units and the closing "\*.*", and turn inner backslashes
// into slashes. "D:\logs_2\*.*" has 13 units, and 13 - 8 - 4 leaves the single "2". The length
// limit applies to the whole pattern, not just to the part announced.
TEST(LogAnnouncementTest, FollowsTheRootAndBufferRules) {
  const std::wstring fill1023(1023 - 12, L'a');  // "E:\logs\" + fill + "\*.*" = 1023 units
  const std::wstring kana(400, L'\u30ED');       // 415 units, but 1215 bytes of UTF-8
  const AnnouncementCase cases[] = {
      {"log root", L"E:\\logs\\*.*", LogAnnouncement::kNone, L""},
      {"one level", L"E:\\logs\\A\\*.*", LogAnnouncement::kAnnounce, L"A"},
      {"two levels", L"E:\\logs\\2012\\05\\*.*", LogAnnouncement::kAnnounce, L"2012/05"},
      {"fallback root has 13 characters", L"D:\\logs_2\\*.*", LogAnnouncement::kAnnounce, L"2"},
      {"non-ASCII folder", L"E:\\logs\\\u30ED\u30B0\\*.*", LogAnnouncement::kAnnounce, L"\u30ED\u30B0"},
      {"exactly 1023 units", L"E:\\logs\\" + fill1023 + L"\\*.*", LogAnnouncement::kAnnounce, fill1023},
      {"1024 units", L"E:\\logs\\" + fill1023 + L"a\\*.*", LogAnnouncement::kTooLong, L""},
      {"UTF-8 over 1023 bytes", L"E:\\logs\\" + kana + L"\\*.*", LogAnnouncement::kTooLong, L""},
  };
  for (const AnnouncementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a result without an announcement must clear the string, not merely
    // leave it alone.
    std::wstring announced = L"stale";
    EXPECT_EQ(c.expected, AnnouncedLogPath(c.fullPattern, &announced));
    EXPECT_EQ(c.announced, announced);
  }
}

// ---------------------------------------------------------------------------------------------
// The walk against a loopback server.

using Groups = std::map<std::string, std::map<std::string, std::string>>;

struct WalkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // below the card root, UTF-8
  // Folders to create besides those the files bring with them, for cases that need an empty one.
  std::vector<std::string> folders;
  // The status the server gives to each upload of the case; announcements keep the fixture's 200.
  int uploadStatus;
  Groups uploads;  // by the announcement in force: dir -> {name -> content}
  // The first announcement, then its sub-folders' in any order (siblings come as the file
  // system lists them).
  std::vector<std::string> announcements;
};

TEST_F(LogUploadTest, UploadsEveryFileAndEmptiesTheTree) {
  const std::string kana = "\xE3\x83\xAD\xE3\x82\xB0.txt";
  // The "beta" content is built with an explicit length of 8 because it holds a zero byte, where a
  // plain literal would end. It shows that file bytes arrive unchanged.
  const WalkCase cases[] = {
      {"empty root", {}, {"logs"}, 200, {}, {}},
      {"files only",
       {{"logs/a.log", "alpha"}, {"logs/b.log", std::string("beta\r\n\0\x01", 8)}, {"logs/" + kana, "kana"}},
       {},
       200,
       {{"", {{"a.log", "alpha"}, {"b.log", std::string("beta\r\n\0\x01", 8)}, {kana, "kana"}}}},
       {}},
      {"sub-folder with two files",
       {{"logs/A/one.log", "1"}, {"logs/A/two.log", "22"}},
       {},
       200,
       {{"A", {{"one.log", "1"}, {"two.log", "22"}}}},
       {"A"}},
      {"nested folders, one empty",
       {{"logs/2012/05/x.log", "x"}},
       {"logs/2012/06"},
       200,
       {{"2012/05", {{"x.log", "x"}}}},
       {"2012", "2012/05", "2012/06"}},
      {"folder name with form characters",
       {{"logs/a&b+c%d=e/x.log", "x"}},
       {},
       200,
       {{"a&b+c%d=e", {{"x.log", "x"}}}},
       {"a&b+c%d=e"}},
      {"a success status other than 200", {{"logs/a.log", "alpha"}}, {}, 201, {{"", {{"a.log", "alpha"}}}}, {}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one card, so anything a failed case left behind would otherwise be uploaded
    // by the next.
    std::filesystem::remove_all(card_.Path() / "logs");
    server_.ClearRequests();
    server_.Answer("/script/logupload.php", Reply{c.uploadStatus, "stored", "text/plain"});
    for (const auto& [path, content] : c.files) {
      WriteCardFile(card_, path, content);
    }
    for (const std::string& folder : c.folders) {
      fsys::create_directories(card_.Path() / U8Path(folder));
    }

    Walk();

    const Observed observed = Observe(server_.Requests());
    Groups uploads;
    for (const ObservedUpload& u : observed.uploads) {
      // emplace refuses a name already present under the same announcement, so a repeated upload
      // is reported instead of vanishing in the map.
      EXPECT_TRUE(uploads[u.announcedDir].emplace(u.name, u.content).second) << "uploaded twice: " << u.name;
    }
    EXPECT_EQ(c.uploads, uploads);
    std::vector<std::string> announcements = observed.announcements;
    // The first announcement stays in place, because a parent must be announced before its
    // sub-folders. For "2012", "2012/06", "2012/05" only the last two are sorted. The size check
    // keeps begin() + 1 valid when nothing was announced.
    if (announcements.size() > 1) {
      std::sort(announcements.begin() + 1, announcements.end());
    }
    EXPECT_EQ(c.announcements, announcements);
    // The root folder itself must go too, not just its contents.
    EXPECT_FALSE(fsys::exists(card_.Path() / "logs"));
    EXPECT_FALSE(failed_);
  }
}

TEST_F(LogUploadTest, FileListedAfterASubFolderGoesUnderItsAnnouncement) {
  WriteCardFile(card_, "logs/A/a.log", "in A");
  WriteCardFile(card_, "logs/0.log", "root");
  // Add root files until the file system lists at least one before and one after A (a sorted
  // listing has "0.log" before it and "f0.log" after it).
  std::vector<std::string> order;
  // The order starts empty, so at least one file is added; 40 bounds the search on file systems
  // that list in hash order.
  for (int i = 0; i < 40 && !HasEntriesAround(order, "A"); ++i) {
    WriteCardFile(card_, "logs/f" + std::to_string(i) + ".log", "root " + std::to_string(i));
    order = ListingOrder("logs");
  }
  ASSERT_TRUE(HasEntriesAround(order, "A"));

  Walk();

  const Observed observed = Observe(server_.Requests());
  EXPECT_EQ(std::vector<std::string>{"A"}, observed.announcements);
  // The folder A counts as one entry and holds one file, so entries and uploads match in number:
  // "0.log", A, "f0.log" give "0.log", "a.log", "f0.log". This also keeps the indexing below in
  // range.
  ASSERT_EQ(order.size(), observed.uploads.size());
  bool afterA = false;
  size_t next = 0;
  for (const std::string& entry : order) {
    if (entry == "A") {
      EXPECT_EQ("a.log", observed.uploads[next].name);
      EXPECT_EQ("A", observed.uploads[next].announcedDir);
      afterA = true;
      ++next;
      continue;
    }
    SCOPED_TRACE(entry);
    EXPECT_EQ(entry, observed.uploads[next].name);
    // Going back to the root sends no new announcement, so root files listed after A are still
    // recorded under "A".
    EXPECT_EQ(afterA ? "A" : "", observed.uploads[next].announcedDir);
    ++next;
  }
  EXPECT_FALSE(fsys::exists(card_.Path() / "logs"));
  EXPECT_FALSE(failed_);
}

TEST_F(LogUploadTest, FailedUploadKeepsThatFileAndEveryLaterOne) {
  WriteCardFile(card_, "logs/a.log", "content a");
  WriteCardFile(card_, "logs/b.log", "content b");
  WriteCardFile(card_, "logs/c.log", "content c");
  // Taken before the walk, since the first file will be gone afterwards and the checks need to
  // know which one it was.
  const std::vector<std::string> order = ListingOrder("logs");
  ASSERT_EQ(3u, order.size());
  // The second connection is closed without an answer; the others are answered.
  ScriptedResponder responder;
  const std::string ok = ScriptedResponder::HttpAnswer(200, "stored");
  responder.Script({{ok}, {""}, {ok}});
  // Sends this walk to the scripted responder instead of the fixture's server; SetUp sets the
  // address again for each test.
  SetServerBaseUrlForTesting(responder.BaseUrlW());

  Walk();

  const std::vector<std::string> requests = responder.Requests();
  // One request for each file: the failed upload is not repeated, and the file after it is still
  // sent.
  ASSERT_EQ(3u, requests.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_NE(std::string::npos, requests[i].find("/script/logupload.php"));
    EXPECT_NE(std::string::npos, requests[i].find("content " + order[i].substr(0, 1)));
    // Only the first file listed is deleted. The second failed, and the third stays although its
    // upload was answered with 200.
    EXPECT_EQ(i != 0, card_.Exists("logs/" + order[i]));
  }
  EXPECT_TRUE(card_.Exists("logs"));
  EXPECT_TRUE(failed_);
}

// A server that answers with an error status stored nothing: the file stays, and from then on
// nothing is deleted, though later files are still offered.
TEST_F(LogUploadTest, ErrorStatusKeepsTheLog) {
  for (const int status : {400, 403, 404, 413, 500, 503}) {
    SCOPED_TRACE(status);
    std::filesystem::remove_all(card_.Path() / "logs");
    server_.ClearRequests();
    server_.Answer("/script/logupload.php", Reply{status, "Error: upload not stored", "text/plain"});
    WriteCardFile(card_, "logs/a.log", "alpha");
    // One file in the root and one in a sub-folder, so the failure has to carry across a folder
    // boundary whichever is listed first.
    WriteCardFile(card_, "logs/B/b.log", "beta");

    Walk();

    EXPECT_EQ(2u, Observe(server_.Requests()).uploads.size());
    EXPECT_EQ("alpha", card_.Read("logs/a.log"));
    EXPECT_EQ("beta", card_.Read("logs/B/b.log"));
    EXPECT_TRUE(failed_);
  }
}

// A busy server (503) stored nothing either, but within the run's fault budget it is asked again,
// Retry-After honoured; only once the budget is spent does the file stay as after any error.
TEST_F(LogUploadTest, ABusyServerIsAskedAgainWithinTheRunsBudget) {
  const struct {
    const char* label;
    int busyAnswers;
    unsigned budgetMs;
    size_t uploads;  // requests for the one file
    bool kept;
  } kCases[] = {
      {"busy twice", 2, 20000, 3, false},
      {"busy past the budget", 1000, 300, 0, true},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(card_.Path() / "logs");
    server_.ClearRequests();
    auto busy = std::make_shared<std::atomic<int>>(c.busyAnswers);
    server_.Handle("/script/logupload.php", [busy](const RecordedRequest&) {
      if (busy->fetch_sub(1) > 0) {
        Reply reply{503, "Service Unavailable", "text/plain"};
        reply.headers.emplace_back("Retry-After", "0");
        return reply;
      }
      return Reply{200, "OK", "text/plain"};
    });
    WriteCardFile(card_, "logs/a.log", "alpha");
    FaultRetry retry(RetryTiming{50, 100, c.budgetMs});

    const bool uploaded = UploadLogFolder(&client_, logRoot_, L"*.*", false, &retry);

    const size_t requests = Observe(server_.Requests()).uploads.size();
    if (c.uploads != 0) EXPECT_EQ(requests, c.uploads) << c.label;
    if (c.uploads == 0) EXPECT_GT(requests, 2u) << c.label << ": asked again until the budget was spent";
    EXPECT_EQ(uploaded, !c.kept) << c.label;
    EXPECT_EQ(card_.Exists("logs/a.log"), c.kept) << c.label;
  }
}

// A missing log folder counts as nothing to do, not as a failure, and the walk must not create it.
TEST_F(LogUploadTest, MissingRootChangesNothing) {
  Walk();

  EXPECT_EQ(0u, server_.RequestCount());
  EXPECT_FALSE(card_.Exists("logs"));
  EXPECT_FALSE(failed_);
}

TEST_F(LogUploadTest, WithoutAClientNothingIsSentOrDeleted) {
  WriteCardFile(card_, "logs/a.log", "a");
  WriteCardFile(card_, "logs/A/b.log", "b");

  Walk(/*withClient=*/false);

  // Not even the announcement of A goes out. The count can be zero because SetUp clears its own
  // "/ready" request.
  EXPECT_EQ(0u, server_.RequestCount());
  EXPECT_TRUE(card_.Exists("logs/a.log"));
  EXPECT_TRUE(card_.Exists("logs/A/b.log"));
  EXPECT_TRUE(failed_);
}

// The upload itself succeeds here, so only the failure passed in can be what keeps the file and
// makes the result a failure.
TEST_F(LogUploadTest, EarlierFailureIsStickyAcrossTheWalk) {
  WriteCardFile(card_, "logs/a.log", "a");

  Walk(/*withClient=*/true, /*failedBefore=*/true);

  const Observed observed = Observe(server_.Requests());
  ASSERT_EQ(1u, observed.uploads.size());
  EXPECT_EQ("a.log", observed.uploads[0].name);
  EXPECT_TRUE(card_.Exists("logs/a.log"));
  EXPECT_TRUE(failed_);
}

}  // namespace
}  // namespace qrv::test
