// Transfers cut off mid-file: what arrived is kept and resumed with a range, never fetched twice,
// and installed only once the whole content is the listed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/texts.h"
#include "platform/text.h"
#include "update/resume_store.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

// get.php answers "BF" + the file of the index asked for; a "Range: bytes=N-" is honoured with
// 206 and the answer from N on, unless the server is told to ignore ranges. A scripted cut drops
// the connection once the answer reaches a given offset. It counts the content bytes it sent.
class RangeServer {
 public:
  explicit RangeServer(std::vector<ServedFile> files) {
    Serve(std::move(files));
    server_.Handle("/script/update.php", [state = state_](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(state->mutex);
      return Reply{200, state->list};
    });
    server_.Handle("/script/get.php",
                   [state = state_](const RecordedRequest& request) { return state->File(request); });
    server_.Answer("/script/logsetdir.php", Reply{200, "OK"});
    server_.Answer("/script/logupload.php", Reply{200, "OK"});
  }

  void Serve(std::vector<ServedFile> files) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->list = ListAnswerFor(files);
    state_->files = std::move(files);
  }
  void SetList(const std::string& list) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->list = list;
  }
  // The bytes sent for `index` from now on, whatever the list says.
  void ServeContent(int index, const std::string& content) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->files[index].content = content;
  }
  void IgnoreRanges() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->honourRange = false;
  }
  // The next answer for `index` that reaches answer offset `at` is cut off there.
  void CutOnce(int index, size_t at) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cuts.emplace_back(index, at);
  }
  size_t ContentServed(int index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->served[index];
  }
  // The Range header of every request for `index`, in order ("" for none).
  std::vector<std::string> Ranges(int index) const {
    std::vector<std::string> ranges;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.path == "/script/get.php" && r.Field("f") == std::to_string(index)) ranges.push_back(r.Header("Range"));
    }
    return ranges;
  }
  std::wstring BaseUrlW() const { return server_.BaseUrlW(); }
  void ClearRequests() { server_.ClearRequests(); }

 private:
  struct State {
    std::mutex mutex;
    std::string list;
    std::vector<ServedFile> files;
    bool honourRange = true;
    std::vector<std::pair<int, size_t>> cuts;
    std::map<int, size_t> served;

    Reply File(const RecordedRequest& request) {
      const int index = std::stoi(request.Field("f"));
      std::lock_guard<std::mutex> lock(mutex);
      if (index < 0 || static_cast<size_t>(index) >= files.size()) return Reply{200, ""};
      const std::string answer = "BF" + files[index].content;
      const std::string range = request.Header("Range");
      size_t start = 0;
      Reply reply{200, answer};
      if (honourRange && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        start = std::stoul(range.substr(6));
        reply = Reply{206, answer.substr(start)};
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(answer.size() - 1) + "/" +
                                                        std::to_string(answer.size()));
      }
      size_t end = answer.size();
      for (auto cut = cuts.begin(); cut != cuts.end(); ++cut) {
        if (cut->first == index && cut->second > start && cut->second < end) {
          end = cut->second;
          reply.cutAfter = end - start;
          cuts.erase(cut);
          break;
        }
      }
      served[index] += end - std::max<size_t>(start, 2);
      return reply;
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  LoopbackServer server_;
};

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return bytes;
}

std::vector<std::string> SlotFilesOn(const TempCard& card) {
  std::vector<std::string> found;
  for (size_t slot = 0; slot < ResumeStore::kSlots; ++slot) {
    for (const std::wstring& name : {ResumeStore::ContentName(slot), ResumeStore::OwnerName(slot)}) {
      if (card.Exists(WideToUtf8(name))) found.push_back(WideToUtf8(name));
    }
  }
  return found;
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
    const std::string partial = WideToUtf8(ResumeStore::ContentName(0));
    ASSERT_TRUE(card.Exists(partial)) << c.label << ": nothing of the cut file was kept";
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

}  // namespace
}  // namespace qrv::test
