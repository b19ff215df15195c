// How a file-list run ended, told to a server whose list answer asked for it, and to no other:
// every end the run can have, what the card holds when the server hears of it, and the requests
// of a server that does not ask, compared byte for byte with those of one that does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/texts.h"
#include "platform/process.h"
#include "support/scripted_responder.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

const std::wstring kUpToDate = L"Your software is up to date.\r\nNo update is required at this time.";
constexpr char kOldManifest[] = "old manifest";

// A request as it bears on the comparison: the loopback server's own notes (the peer's port)
// left out, since they differ from one connection to the next.
using Seen = std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>, std::string>;

std::vector<Seen> Comparable(const std::vector<RecordedRequest>& requests) {
  std::vector<Seen> seen;
  for (const RecordedRequest& request : requests) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : request.headers) {
      if (header.first.rfind("REMOTE_", 0) == 0 || header.first.rfind("LOCAL_", 0) == 0) continue;
      headers.push_back(header);
    }
    seen.emplace_back(request.method, request.target, headers, request.body);
  }
  return seen;
}

std::vector<Seen> Sorted(std::vector<Seen> seen) {
  std::sort(seen.begin(), seen.end());
  return seen;
}

struct EndCase {
  const char* label;
  std::vector<ServedFile> files;
  std::vector<std::string> cardFiles;  // the listed files already on the card, as listed
  std::string folderInTheWay;          // a card folder made before the run
  std::string fileInTheWay;            // a card file made before the run
  int replyIndex;                      // -1: every file answered as listed
  std::string reply;
  bool batch;
  bool manifestRefused;  // ver.dat is a folder, so the manifest cannot be written
  std::string report;
  std::vector<std::wstring> boxes;
};

const std::vector<ServedFile> kTwoFiles = {{"a.txt", "one"}, {"sub\\deep\\b.txt", "two"}};

// Each end of a run, as the server that asked hears it: once, after the closing request, with
// the manifest and the stylesheet already as the run leaves them. The same run against a server
// that does not ask shows the same boxes, ends with the same status and sends the same requests,
// without the report.
TEST(RunEndReport, EveryEndAsTheServerThatAskedHearsIt) {
  ChooseTextTable(1033);
  const bool handsOver = proc::RunsAsCardProgram();
  const std::vector<ServedFile> withStylesheet = {{"a.txt", "one"}, {"Reports\\table.css", "td { }"}};
  const std::vector<EndCase> kCases = {
      {"every file fetched, a stylesheet among them",
       withStylesheet,
       {},
       "",
       "",
       -1,
       "",
       false,
       false,
       "outcome=complete",
       {L"Update complete"}},
      {"every file fetched in batch", kTwoFiles, {}, "", "", -1, "", true, false, "outcome=complete", {}},
      {"nothing to fetch",
       kTwoFiles,
       {"a.txt", "sub\\deep\\b.txt"},
       "",
       "",
       -1,
       "",
       false,
       false,
       "outcome=uptodate",
       {kUpToDate}},
      {"nothing to fetch in batch",
       kTwoFiles,
       {"a.txt", "sub\\deep\\b.txt"},
       "",
       "",
       -1,
       "",
       true,
       false,
       "outcome=uptodate",
       {}},
      {"answer of exactly BF",
       kTwoFiles,
       {},
       "",
       "",
       1,
       "BF",
       true,
       false,
       "outcome=failed&index=1&reason=2",
       {L"Download cannot be completed (2)", L"Update failed"}},
      {"answer without BF",
       kTwoFiles,
       {},
       "",
       "",
       1,
       "XYtwo",
       true,
       false,
       "outcome=failed&index=1&reason=3",
       {L"Download cannot be completed (3)", L"Update failed"}},
      {"content not as listed",
       kTwoFiles,
       {},
       "",
       "",
       1,
       "BFtwx",
       true,
       false,
       "outcome=failed&index=1&reason=t92",
       {L"Download cannot be completed (4)", L"Update failed"}},
      {"a folder of the file's name in the way",
       kTwoFiles,
       {},
       "sub/deep/b.txt",
       "",
       -1,
       "",
       true,
       false,
       "outcome=failed&index=1&reason=t58",
       {L"Cannot create file (2)", L"Update failed"}},
      {"a file of the folder's name in the way",
       kTwoFiles,
       {},
       "",
       "sub",
       -1,
       "",
       true,
       false,
       "outcome=failed&index=1&reason=t58",
       {L"Cannot create file (1002)", L"Update failed"}},
      {"the first record fails",
       kTwoFiles,
       {},
       "",
       "",
       0,
       "XYone",
       true,
       false,
       "outcome=failed&index=0&reason=3",
       {L"Download cannot be completed (3)", L"Update failed"}},
      {"the card refuses the manifest",
       kTwoFiles,
       {},
       "",
       "",
       -1,
       "",
       false,
       true,
       "outcome=failed&index=-1&reason=t62",
       {L"Update failed"}},
      // Only the card's own program hands over; any other build fetches the copy as a file.
      {"a new copy of the utility",
       {{"Support\\updater\\qrv-i.exe", "MZ new"}},
       {},
       "",
       "",
       -1,
       "",
       true,
       false,
       handsOver ? "outcome=handover" : "outcome=complete",
       {}},
  };
  for (const EndCase& c : kCases) {
    std::vector<Seen> asked[2];
    RunOutcome outcomes[2];
    // One server for both runs, so the requests name the same host and port.
    FakeUpdateServer server;
    server.Serve(c.files);
    if (c.replyIndex >= 0) server.SetFileReply(c.replyIndex, c.reply);
    // What the card held when the report arrived, and what the server had heard before it.
    std::mutex mutex;
    const TempCard* current = nullptr;
    std::vector<std::string> reports;
    std::string manifestThen;
    std::string stylesheetThen;
    size_t closingsBefore = 0;
    server.server().Handle("/script/report.php", [&](const RecordedRequest& request) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(request.body);
      manifestThen = current->Read("ver.dat");
      stylesheetThen = current->Read("Reports/a/table.css");
      const std::vector<std::string> files = server.FileRequests();
      closingsBefore = static_cast<size_t>(std::count(files.begin(), files.end(), std::string("-1")));
      return Reply{200, "OK", "text/plain"};
    });
    for (const bool asks : {false, true}) {
      const std::string label = std::string(c.label) + (asks ? " (server asks)" : " (server does not ask)");
      TempCard card;
      for (const ServedFile& file : c.files) {
        if (std::find(c.cardFiles.begin(), c.cardFiles.end(), file.name) == c.cardFiles.end()) continue;
        std::string path = file.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        card.Write(path, file.content);
      }
      if (!c.folderInTheWay.empty()) std::filesystem::create_directories(card.Path() / c.folderInTheWay);
      if (!c.fileInTheWay.empty()) card.Write(c.fileInTheWay, "in the way");
      if (c.manifestRefused) {
        std::filesystem::create_directories(card.Path() / "ver.dat");
      } else {
        card.Write("ver.dat", kOldManifest);
      }
      card.Write("qrv-i.exe", "MZ old");
      // A folder with a stylesheet of its own, replaced when the master copy is propagated.
      card.Write("Reports/a/table.css", "old");

      server.server().ClearRequests();
      server.OfferFeatures(asks ? "resume, outcome" : "");
      {
        std::lock_guard<std::mutex> lock(mutex);
        current = &card;
        reports.clear();
      }
      RunOptions options;
      options.batch = c.batch;
      options.baseUrl = server.server().BaseUrlW();
      const RunOutcome outcome = RunUpdateThroughDialog(options);
      outcomes[asks] = outcome;
      EXPECT_EQ(outcome.BoxTexts(), c.boxes) << label;

      std::vector<RecordedRequest> requests = server.Requests();
      std::lock_guard<std::mutex> lock(mutex);
      if (!asks) {
        EXPECT_TRUE(reports.empty()) << label;
        asked[0] = Comparable(requests);
        continue;
      }
      ASSERT_EQ(reports, std::vector<std::string>{c.report}) << label;
      ASSERT_FALSE(requests.empty()) << label;
      EXPECT_EQ(requests.back().path, "/script/report.php") << label << ": the run's last request";
      EXPECT_EQ(requests.back().method, "POST") << label;
      EXPECT_EQ(requests.back().Header("Content-Type"), "application/x-www-form-urlencoded") << label;
      EXPECT_EQ(closingsBefore, 1u) << label << ": the closing request went before the report";
      // The report says what the card now holds: it came after the manifest and the stylesheet.
      if (!c.manifestRefused) {
        EXPECT_EQ(manifestThen, card.Read("ver.dat")) << label;
      }
      EXPECT_EQ(stylesheetThen, card.Read("Reports/a/table.css")) << label;
      requests.pop_back();
      asked[1] = Comparable(requests);
    }
    EXPECT_EQ(Sorted(asked[1]), Sorted(asked[0])) << c.label << ": the requests besides the report";
    EXPECT_EQ(outcomes[1].status, outcomes[0].status) << c.label;
    ASSERT_EQ(outcomes[1].boxes.size(), outcomes[0].boxes.size()) << c.label;
    for (size_t i = 0; i < outcomes[0].boxes.size(); ++i) {
      EXPECT_EQ(outcomes[1].boxes[i].flags, outcomes[0].boxes[i].flags) << c.label << " box " << i;
    }
    EXPECT_EQ(outcomes[1].runStatus, outcomes[0].runStatus) << c.label;
    EXPECT_EQ(outcomes[1].restarts, outcomes[0].restarts) << c.label;
  }
}

// The propagated stylesheet and the manifest really are on the card when the report arrives:
// the table above compares with the end state, this says what the end state is.
TEST(RunEndReport, ACompleteRunReportsAfterTheStylesheetAndTheManifest) {
  ChooseTextTable(1033);
  TempCard card;
  card.Write("Reports/a/table.css", "old");
  const std::vector<ServedFile> files = {{"Reports\\table.css", "td { }"}};
  FakeUpdateServer server;
  server.Serve(files);
  server.OfferFeatures("outcome");
  std::mutex mutex;
  std::string manifestThen;
  std::string stylesheetThen;
  std::string extraCopyThen;
  server.server().Handle("/script/report.php", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mutex);
    manifestThen = card.Read("ver.dat");
    stylesheetThen = card.Read("Reports/a/table.css");
    extraCopyThen = card.Read("AppData/VYR/Reports/table.css");
    return Reply{200, ""};
  });
  const RunOutcome outcome = RunBatchUpdate(server.server().BaseUrlW());
  EXPECT_TRUE(outcome.boxes.empty());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(manifestThen, ManifestFor(files));
  EXPECT_EQ(stylesheetThen, "td { }");
  EXPECT_EQ(extraCopyThen, "td { }");
}

// Byte for byte: a server that does not ask (no header, other tokens, a token that only
// begins with the word) gets exactly the requests it gets today; one that asks, in any case and
// among other tokens, gets the same and then the report, made as the closing request is made.
TEST(RunEndReport, OnlyAServerThatAsksGetsTheReportAndNothingElseChanges) {
  ChooseTextTable(1033);
  const std::string list = ListAnswerFor({{"a.txt", "0123456789"}});
  const struct {
    const char* label;
    bool onCard;             // a.txt already as listed
    std::string fileAnswer;  // the second connection's answer
    std::string report;
  } kScenarios[] = {
      {"file fetched", false, ScriptedResponder::HttpAnswer(200, "BF0123456789"), "outcome=complete"},
      {"up to date", true, ScriptedResponder::HttpAnswer(200, ""), "outcome=uptodate"},
      {"cut before its length", false, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBF0",
       "outcome=failed&index=0&reason=1"},
  };
  const struct {
    const char* header;  // "" for none
    bool asks;
  } kHeaders[] = {
      {"", false},
      {"X-Qrv-Features: resume\r\n", false},
      {"X-Qrv-Features: outcomes, frames\r\n", false},
      {"x-qrv-features: frames , OUTCOME\r\n", true},
  };
  for (const auto& s : kScenarios) {
    // One responder for every variant, so each request names the same host and port.
    ScriptedResponder responder;
    std::vector<std::string> classic;
    for (const auto& h : kHeaders) {
      const std::string label = std::string(s.label) + " with [" + h.header + "]";
      TempCard card;
      if (s.onCard) card.Write("a.txt", "0123456789");
      const size_t before = responder.Requests().size();
      responder.Script({
          {ScriptedResponder::HttpAnswer(200, list, h.header)},
          {s.fileAnswer},
          {ScriptedResponder::HttpAnswer(200, "")},
      });
      RunOptions options;
      options.batch = true;
      options.baseUrl = responder.BaseUrlW();
      RunUpdateThroughDialog(options);
      std::vector<std::string> requests = responder.Requests();
      requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
      if (!h.asks) {
        if (classic.empty()) {
          classic = requests;
          ASSERT_FALSE(classic.empty()) << label;
          EXPECT_NE(classic.back().find("f=-1"), std::string::npos) << label << ": the closing request is last";
        } else {
          EXPECT_EQ(requests, classic) << label;
        }
        continue;
      }
      ASSERT_EQ(requests.size(), classic.size() + 1) << label;
      const std::string report = requests.back();
      requests.pop_back();
      EXPECT_EQ(requests, classic) << label;
      // The closing request with another script and body; every header as it has them.
      std::string expected = classic.back();
      const auto replace = [&expected](const std::string& from, const std::string& to) {
        const size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
      };
      replace("POST /script/get.php ", "POST /script/report.php ");
      replace("Content-Length: 4\r\n", "Content-Length: " + std::to_string(s.report.size()) + "\r\n");
      replace("\r\n\r\nf=-1", "\r\n\r\n" + s.report);
      EXPECT_EQ(report, expected) << label;
    }
  }
}

}  // namespace
}  // namespace qrv::test
