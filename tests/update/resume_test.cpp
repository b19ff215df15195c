// Transfers cut off mid-file: what arrived is kept and resumed with a range, never fetched twice,
// and installed only once the whole content is the listed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "platform/text.h"
#include "support/scripted_responder.h"
#include "transport/http_client.h"
#include "transport/fault_retry.h"
#include "update/resume_store.h"
#include "update/range_server.h"
#include "update/record_state.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

std::vector<std::string> SlotFilesOn(const TempCard& card) {
  std::vector<std::string> found;
  for (size_t slot = 0; slot < ResumeStore::kSlots; ++slot) {
    for (const std::wstring& name : {ResumeStore::ContentName(slot), ResumeStore::OwnerName(slot)}) {
      if (card.Exists(WideToUtf8(name))) found.push_back(WideToUtf8(name));
    }
  }
  return found;
}

// The content file of the one slot in use (files travel side by side, so which slot a record
// takes is not fixed), or "" when no slot holds content.
std::string PartialOn(const TempCard& card) {
  for (size_t slot = 0; slot < ResumeStore::kSlots; ++slot) {
    const std::string name = WideToUtf8(ResumeStore::ContentName(slot));
    if (card.Exists(name)) return name;
  }
  return std::string();
}

RunOutcome RunBatch(const RangeServer& server) {
  RunOptions options;
  options.batch = true;
  options.baseUrl = server.BaseUrlW();
  return RunUpdateThroughDialog(options);
}

const std::vector<std::wstring> kFailedAtTransfer = {L"Download cannot be completed (1)", L"Update failed"};

// A run cut off 74 % into a file keeps what arrived; the next run asks only for the rest. A
// partial is resumed only for the same listed content, and installed only when the whole of it
// has the listed size and digest; otherwise the file comes whole once more.
TEST(ResumeNextRun, OnlyTheSameListedContentIsResumedAndOnlyAWholeOneInstalled) {
  ChooseTextTable(1033);
  const std::string content = Pattern(300000, 1);
  const std::string changed = Pattern(280000, 2);
  std::string otherBytes = content;
  otherBytes[260000] ^= 0x20;
  const size_t arrived = 222000;
  const std::string resumeRange = "bytes=" + std::to_string(arrived + 2) + "-";
  const struct {
    const char* label;
    bool ignoreRanges = false;
    bool changeListing = false;       // the second list names other content (size and MD5)
    bool spoilPartial = false;        // a byte of what arrived changes on the card
    bool serveOtherBytes = false;     // the server's bytes are not the listed ones
    std::vector<std::string> ranges;  // of the second run's requests for the file
    std::string installed;            // "" = the card keeps its old copy
    size_t servedAgain;               // content bytes the second run fetched
  } kCases[] = {
      {"same listing", false, false, false, false, {resumeRange}, content, content.size() - arrived},
      {"server ignores Range", true, false, false, false, {resumeRange}, content, content.size()},
      {"listed size and MD5 changed", false, true, false, false, {""}, changed, changed.size()},
      {"what arrived was spoiled on the card",
       false,
       false,
       true,
       false,
       {resumeRange, ""},
       content,
       content.size() - arrived + content.size()},
      {"the server's bytes are not the listed ones",
       false,
       false,
       false,
       true,
       {resumeRange, ""},
       "",
       content.size() - arrived + content.size()},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("big/data.bin", "old");
    RangeServer server({{"a.txt", "alpha"}, {"big\\data.bin", content}});
    server.CutOnce(1, 2 + arrived);
    const RunOutcome first = RunBatch(server);
    EXPECT_EQ(first.BoxTexts(), kFailedAtTransfer) << c.label;
    const std::string partial = PartialOn(card);
    ASSERT_FALSE(partial.empty()) << c.label << ": nothing of the cut file was kept";
    EXPECT_TRUE(card.Read(partial) == content.substr(0, arrived)) << c.label;
    EXPECT_EQ(card.Read("big/data.bin"), "old") << c.label;

    const size_t servedBefore = server.ContentServed(1);
    server.ClearRequests();
    if (c.ignoreRanges) server.IgnoreRanges();
    if (c.changeListing) server.Serve({{"a.txt", "alpha"}, {"big\\data.bin", changed}});
    if (c.serveOtherBytes) server.ServeContent(1, otherBytes);
    if (c.spoilPartial) {
      std::string spoiled = card.Read(partial);
      spoiled[1000] ^= 0x01;
      card.Write(partial, spoiled);
    }
    const RunOutcome second = RunBatch(server);
    EXPECT_EQ(server.Ranges(1), c.ranges) << c.label;
    EXPECT_EQ(server.ContentServed(1) - servedBefore, c.servedAgain) << c.label;
    if (c.installed.empty()) {
      EXPECT_EQ(second.BoxTexts(), (std::vector<std::wstring>{L"Download cannot be completed (4)", L"Update failed"}))
          << c.label;
      EXPECT_EQ(card.Read("big/data.bin"), "old") << c.label;
    } else {
      EXPECT_TRUE(second.boxes.empty()) << c.label;
      EXPECT_TRUE(card.Read("big/data.bin") == c.installed) << c.label;
    }
    EXPECT_EQ(SlotFilesOn(card), std::vector<std::string>{}) << c.label;
  }
}

// The resume point goes as the form field "from" beside "f=" only to a server whose list answer
// asks for it (a proxy may drop a Range header on a POST, never the body); to any other server
// the request is today's, Range header and all.
TEST(ResumeNextRun, TheResumePointGoesAsAFieldOnlyToAServerThatAsksForIt) {
  ChooseTextTable(1033);
  const std::string content = Pattern(300000, 7);
  const size_t arrived = 222000;
  const std::string point = std::to_string(arrived + 2);
  const struct {
    const char* label;
    bool offer;
    std::vector<std::string> ranges;
    std::vector<std::string> fields;
  } kCases[] = {
      {"server offers resume", true, {""}, {point}},
      {"any other server", false, {"bytes=" + point + "-"}, {""}},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("big.bin", "old");
    RangeServer server({{"big.bin", content}});
    server.CutOnce(0, 2 + arrived);
    EXPECT_EQ(RunBatch(server).BoxTexts(), kFailedAtTransfer) << c.label;
    server.ClearRequests();
    if (c.offer) server.OfferResumeField();
    const size_t servedBefore = server.ContentServed(0);
    const RunOutcome second = RunBatch(server);
    EXPECT_TRUE(second.boxes.empty()) << c.label;
    EXPECT_EQ(server.Ranges(0), c.ranges) << c.label;
    EXPECT_EQ(server.FromFields(0), c.fields) << c.label;
    EXPECT_EQ(server.ContentServed(0) - servedBefore, content.size() - arrived) << c.label;
    EXPECT_TRUE(card.Read("big.bin") == content) << c.label;
  }
}

// Answers to a resumed request that are not the asked piece never reach the piece on the card:
// a refused or mislabelled range is asked again whole; a page instead of the file is judged as
// an answer (no "BF": failure 3), and what arrived stays for the next run.
TEST(ResumeNextRun, AnAnswerThatIsNotTheAskedPieceIsNeverStored) {
  ChooseTextTable(1033);
  const std::string content = Pattern(300000, 8);
  const size_t arrived = 222000;
  const std::string resumeRange = "bytes=" + std::to_string(arrived + 2) + "-";
  const struct {
    const char* label;
    RangeServer::Refusal refusal;
    std::vector<std::string> ranges;
    std::vector<std::wstring> boxes;
  } kCases[] = {
      {"416 with a page", RangeServer::Refusal::k416Page, {resumeRange, ""}, {}},
      {"206 of another range", RangeServer::Refusal::kWrongRange, {resumeRange, ""}, {}},
      {"200 with an error page",
       RangeServer::Refusal::kErrorPage200,
       {resumeRange},
       {L"Download cannot be completed (3)", L"Update failed"}},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("big.bin", "old");
    RangeServer server({{"big.bin", content}});
    server.CutOnce(0, 2 + arrived);
    EXPECT_EQ(RunBatch(server).BoxTexts(), kFailedAtTransfer) << c.label;
    server.ClearRequests();
    server.RefuseRanges(c.refusal);
    const RunOutcome second = RunBatch(server);
    EXPECT_EQ(second.BoxTexts(), c.boxes) << c.label;
    EXPECT_EQ(server.Ranges(0), c.ranges) << c.label;
    if (c.boxes.empty()) {
      EXPECT_EQ(second.runStatus, 0) << c.label;
      EXPECT_TRUE(card.Read("big.bin") == content) << c.label;
      EXPECT_EQ(SlotFilesOn(card), std::vector<std::string>{}) << c.label;
    } else {
      EXPECT_EQ(card.Read("big.bin"), "old") << c.label;
      EXPECT_TRUE(card.Read(PartialOn(card)) == content.substr(0, arrived)) << c.label << ": the piece was touched";
    }
  }
}

// What a killed run left in the slots is resumed when the list still names it, and removed when
// it does not, even by a run that fetches nothing.
TEST(ResumeNextRun, LeftoversOfAKilledRunAreResumedOrRemoved) {
  ChooseTextTable(1033);
  const std::string content = Pattern(100000, 3);
  const std::vector<ServedFile> files = {{"keep.bin", content}, {"current.txt", "same"}};
  TempCard card;
  card.Write("current.txt", "same");
  {
    // What a killed run leaves: the side files of two records, one still listed, one not, and
    // a content without its side file.
    ResumeStore store;
    FileRecord kept = DecodeRecord(reinterpret_cast<const unsigned char*>(RecordBytes(files[0], true).data()), true);
    FileRecord gone = DecodeRecord(
        reinterpret_cast<const unsigned char*>(RecordBytes(ServedFile{"gone.bin", "xyz"}, true).data()), true);
    auto partial = store.Open(kept);
    ASSERT_TRUE(partial != nullptr && partial->Restart() && partial->Write(content.data(), 60000));
    partial.reset();
    auto stale = store.Open(gone);
    ASSERT_TRUE(stale != nullptr && stale->Restart() && stale->Write("xy", 2));
  }
  card.Write(WideToUtf8(ResumeStore::ContentName(5)), "no side file");
  RangeServer server(files);
  const RunOutcome outcome = RunBatch(server);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(server.Ranges(0), std::vector<std::string>{"bytes=60002-"});
  EXPECT_EQ(server.ContentServed(0), content.size() - 60000);
  EXPECT_TRUE(card.Read("keep.bin") == content);
  EXPECT_EQ(SlotFilesOn(card), std::vector<std::string>{});
}

// The pauses double up to the longest, start again after progress, and stop once the next one
// would reach past the budget (the calls themselves take next to no time).
TEST(FaultRetry, PausesDoubleUpToTheLongestAndStopAtTheBudget) {
  FaultRetry retry(RetryTiming{1000, 15000, 120000});
  std::vector<unsigned> pauses;
  unsigned pause = 0;
  for (int i = 0; i < 6 && retry.NextDelay(&pause); ++i) pauses.push_back(pause);
  EXPECT_EQ(pauses, (std::vector<unsigned>{1000, 2000, 4000, 8000, 15000, 15000}));
  retry.Progressed();
  ASSERT_TRUE(retry.NextDelay(&pause));
  EXPECT_EQ(pause, 1000u);

  FaultRetry shortBudget(RetryTiming{1000, 15000, 3500});
  EXPECT_TRUE(shortBudget.NextDelay(&pause));
  EXPECT_TRUE(shortBudget.NextDelay(&pause));
  EXPECT_FALSE(shortBudget.NextDelay(&pause)) << "a pause of 4 s does not fit a budget of 3.5 s";
  FaultRetry none(RetryTiming{0, 0, 0});
  EXPECT_FALSE(none.NextDelay(&pause));
}

// A card that refuses every slot's files: the answer is still read and reported, then the file
// fails as one the card cannot create, with the status texts of any such failure.
TEST(ResumeNextRun, ACardThatRefusesThePartialReportsTheFileAsNotCreated) {
  ChooseTextTable(1033);
  TempCard card;
  for (size_t slot = 0; slot < ResumeStore::kSlots; ++slot) {
    std::filesystem::create_directory(card.Path() / WideToUtf8(ResumeStore::ContentName(slot)));
    std::filesystem::create_directory(card.Path() / WideToUtf8(ResumeStore::OwnerName(slot)));
  }
  RangeServer server(std::vector<ServedFile>{{"a.txt", "alpha"}});
  const RunOutcome outcome = RunBatch(server);
  EXPECT_EQ(outcome.BoxTexts(), (std::vector<std::wstring>{L"Cannot create file (1)", L"Update failed"}));
  const std::wstring tail = L"Downloading file: a.txt\r\n  * 5 bytes: Error\r\n\r\n";
  ASSERT_GE(outcome.status.size(), tail.size());
  EXPECT_EQ(outcome.status.substr(outcome.status.size() - tail.size()), tail);
  EXPECT_FALSE(card.Exists("a.txt"));
}

// Short pauses and a budget of their own for one test; the suite's default, no retry, after it.
class RetryTimingFor {
 public:
  explicit RetryTimingFor(const RetryTiming& timing) { SetRetryTimingForTesting(timing); }
  ~RetryTimingFor() { SetRetryTimingForTesting(RetryTiming{0, 0, 0}); }
  RetryTimingFor(const RetryTimingFor&) = delete;
  RetryTimingFor& operator=(const RetryTimingFor&) = delete;
};

std::string ListWithoutDigestFor(const std::string& name, const std::string& content) {
  std::string list = "L";
  list += std::string("\0\0\2", 3);
  list += RecordBytes("a.txt", 5, "", 0, Md5Bytes("alpha"), true);
  list += RecordBytes(name, static_cast<uint32_t>(content.size()), "stamp", 1, std::string(16, '\0'), true);
  return list;
}

// A transfer cut off 74 % into a file is tried again within the run, from what arrived, and the
// run completes: no byte is fetched twice where the server honours Range. A manifest-judged
// record without a listed digest is fetched whole again, since nothing could check the pieces.
TEST(ResumeWithinTheRun, ACutTransferIsTriedAgainFromWhatArrived) {
  ChooseTextTable(1033);
  const RetryTimingFor timing({20, 100, 20000});
  const std::string content = Pattern(300000, 4);
  const size_t arrived = 222000;
  const std::string resumeRange = "bytes=" + std::to_string(arrived + 2) + "-";
  const struct {
    const char* label;
    bool ignoreRanges;
    bool noDigest;
    std::vector<std::string> ranges;
    size_t served;
  } kCases[] = {
      {"resumed", false, false, {"", resumeRange}, content.size()},
      {"server ignores Range", true, false, {"", resumeRange}, arrived + content.size()},
      {"manifest-judged record without a listed digest", false, true, {"", ""}, arrived + content.size()},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("big/data.bin", "old");
    RangeServer server({{"a.txt", "alpha"}, {"big\\data.bin", content}});
    if (c.ignoreRanges) server.IgnoreRanges();
    if (c.noDigest) server.SetList(ListWithoutDigestFor("big\\data.bin", content));
    server.CutOnce(1, 2 + arrived);
    const RunOutcome outcome = RunBatch(server);
    EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{}) << c.label;
    EXPECT_TRUE(card.Read("big/data.bin") == content) << c.label;
    EXPECT_EQ(server.Ranges(1), c.ranges) << c.label;
    EXPECT_EQ(server.ContentServed(1), c.served) << c.label;
    EXPECT_EQ(SlotFilesOn(card), std::vector<std::string>{}) << c.label;
  }
}

// A record's way through a cut and a resume, as the one place that changes its state sees it.
TEST(ResumeWithinTheRun, ARecordsWayIsTracedStateByState) {
  ChooseTextTable(1033);
  const RetryTimingFor timing({20, 100, 20000});
  const std::string content = Pattern(300000, 10);
  TempCard card;
  RangeServer server({{"big.bin", content}});
  server.CutOnce(0, 2 + 222000);
  std::mutex mutex;
  std::vector<std::string> way;
  RecordStates::SetTraceForTesting([&](size_t index, RecordState, RecordState to) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index == 0) way.push_back(RecordStateName(to));
  });
  const RunOutcome outcome = RunBatch(server);
  RecordStates::SetTraceForTesting(nullptr);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(way, (std::vector<std::string>{"to-fetch", "requested", "whole", "broken", "paused", "requested", "rest",
                                           "installed"}));
}

// An answer that stops moving halfway is given up after the stall time and asked for again from
// what arrived; a server that answers the range whole still completes the file.
TEST(ResumeWithinTheRun, AStalledTransferIsTriedAgainFromWhatArrived) {
  ChooseTextTable(1033);
  const RetryTimingFor timing({20, 100, 20000});
  HttpClient::SetDefaultStallLimitForTesting(1);
  const std::string content = Pattern(4000, 6);
  const std::string list = ListAnswerFor({{"a.bin", content}});
  const std::string whole = "BF" + content;
  TempCard card;
  ScriptedResponder responder;
  responder.Script({
      {ScriptedResponder::HttpAnswer(200, list.data(), list.size())},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, 2002),
       ScriptedAnswer::Then::kStall},
      {ScriptedResponder::HttpAnswer(200, whole.data(), whole.size())},
  });
  RunOptions options;
  options.batch = true;
  options.baseUrl = responder.BaseUrlW();
  const RunOutcome outcome = RunUpdateThroughDialog(options);
  HttpClient::SetDefaultStallLimitForTesting(0);
  responder.ReleaseStalls();
  EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{});
  EXPECT_TRUE(card.Read("a.bin") == content);
  const std::vector<std::string> requests = responder.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[2].find("Range: bytes=2002-"), std::string::npos) << requests[2];
}

// The server goes away mid-file and refuses connections. Back within the run's budget, the run
// resumes and completes; never back, the run ends as a failed transfer does, after the budget,
// and keeps what arrived for the next run.
TEST(ResumeWithinTheRun, AServerGoneMidRunIsWaitedForWithinTheBudget) {
  ChooseTextTable(1033);
  const std::string content = Pattern(300000, 5);
  const size_t arrived = 222000;
  const struct {
    const char* label;
    bool comesBack;
    unsigned budgetMs;
  } kCases[] = {
      {"back after a while", true, 30000},
      {"never back", false, 1500},
  };
  for (const auto& c : kCases) {
    const RetryTimingFor timing({200, 400, c.budgetMs});
    TempCard card;
    card.Write("big/data.bin", "old");
    RangeServer server({{"a.txt", "alpha"}, {"big\\data.bin", content}});
    server.CutOnce(1, 2 + arrived);
    RunOutcome outcome;
    std::thread run([&] { outcome = RunBatch(server); });
    // Down once the cut answer is all on the card: a server stopping sooner would cut it shorter.
    // Files travel side by side, so the record's slot is whichever holds content.
    const auto partialBytes = [&card] {
      const std::string partial = PartialOn(card);
      return partial.empty() ? size_t{0} : card.Read(partial).size();
    };
    for (int waited = 0; waited < 6000 && partialBytes() < arrived; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.GoDown();
    if (c.comesBack) {
      // Long enough for several refused attempts; the run's budget is far longer.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(server.ComeBack()) << c.label;
    }
    run.join();
    if (c.comesBack) {
      EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{}) << c.label;
      EXPECT_TRUE(card.Read("big/data.bin") == content) << c.label;
      // Every attempt after the cut asks for the rest only. The server's going down can take a
      // kept-open connection of another file with it while a resumed answer is on it; that
      // attempt too asked for the rest only.
      const std::vector<std::string> ranges = server.Ranges(1);
      ASSERT_GE(ranges.size(), 2u) << c.label;
      EXPECT_EQ(ranges[0], "") << c.label;
      for (size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i], "bytes=" + std::to_string(arrived + 2) + "-") << c.label << " attempt " << i;
      }
    } else {
      EXPECT_EQ(outcome.BoxTexts(), kFailedAtTransfer) << c.label;
      EXPECT_EQ(card.Read("big/data.bin"), "old") << c.label;
      EXPECT_TRUE(card.Read(PartialOn(card)) == content.substr(0, arrived)) << c.label;
    }
  }
}

}  // namespace
}  // namespace qrv::test
