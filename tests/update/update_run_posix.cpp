// Update runs that need Linux: against the real qrv-update-server process, and on a card that
// refuses a write part-way (a file-size limit on this process).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_size_limit_posix.h"
#include "support/tls_support_posix.h"
#include "platform/window.h"
#include "transport/fault_retry.h"
#include "update/record_state.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

fsys::path ServerBinary() {
  const fsys::path self = fsys::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "server" / "qrv-update-server";
}

void WriteFile(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// qrv-update-server serving a repository folder on a free loopback port, for one test.
class ServerProcess {
 public:
  explicit ServerProcess(const fsys::path& root) {
    const std::string binary = ServerBinary().string();
    const std::string addDevice = "'" + binary + "' add-device --root '" + root.string() + "' 12345";
    FILE* input = popen(addDevice.c_str(), "w");
    if (input == nullptr) return;
    std::fputs("secret\n", input);
    if (pclose(input) != 0) return;

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDERR_FILENO);
      close(pipeFds[0]);
      const std::string rootText = root.string();
      execl(binary.c_str(), binary.c_str(), "serve", "--root", rootText.c_str(), "--listen", "127.0.0.1:0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    FILE* output = fdopen(pipeFds[0], "r");
    char line[256] = {};
    if (output != nullptr && std::fgets(line, sizeof(line), output) != nullptr) {
      std::string text(line);
      const std::string prefix = "listening on ";
      if (text.rfind(prefix, 0) == 0) {
        text = text.substr(prefix.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        address_ = text;
      }
    }
    if (output != nullptr) std::fclose(output);
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool ok() const { return !address_.empty(); }
  std::wstring BaseUrl() const { return L"http://" + std::wstring(address_.begin(), address_.end()); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A repository for device 12345 whose card holds a.txt and whose updater is version 340.
void WriteRepository(const fsys::path& root) {
  WriteFile(root / "card" / "a.txt", "alpha");
  WriteFile(root / "client" / "version", "340");
}

TEST(UpdateAgainstReferenceServer, UpdatesACardThenFindsItCurrent) {
  if (!fsys::exists(ServerBinary())) GTEST_SKIP() << "qrv-update-server is not built";
  TempCard repository;
  const fsys::path root = repository.Path();
  WriteRepository(root);
  WriteFile(root / "card" / "sub" / "b.bin", std::string(70000, '\x5A'));
  WriteFile(root / "card" / "Reports" / "table.css", "body {}");
  ServerProcess server(root);
  ASSERT_TRUE(server.ok()) << "qrv-update-server did not start";

  TempCard card;
  card.Write("logs/device.log", "log line");
  card.Write("sub/b.bin", "stale");
  RunOptions options;
  options.batch = true;
  options.baseUrl = server.BaseUrl();
  const RunOutcome first = RunUpdateThroughDialog(options);
  EXPECT_TRUE(first.boxes.empty());
  EXPECT_TRUE(first.closedByItself);
  EXPECT_EQ(card.Read("a.txt"), "alpha");
  EXPECT_EQ(card.Read("sub/b.bin"), std::string(70000, '\x5A'));
  EXPECT_EQ(card.Read("Reports/table.css"), "body {}");
  EXPECT_EQ(card.Read("ver.dat").size(), 3 * 284u);
  EXPECT_FALSE(card.Exists("logs"));
  EXPECT_EQ(ReadFile(root / "logs" / "12345" / "device.log"), "log line");

  options.batch = false;
  const RunOutcome second = RunUpdateThroughDialog(options);
  ASSERT_EQ(second.boxes.size(), 1u);
  EXPECT_EQ(second.boxes[0].text, L"Your software is up to date.\r\nNo update is required at this time.");

  // A newer utility on the server: the client download fetches it for the restart.
  WriteFile(root / "client" / "version", "341");
  WriteFile(root / "client" / "qrv-i.exe", "MZ newer utility");
  const RunOutcome third = RunUpdateThroughDialog(options);
  EXPECT_TRUE(third.boxes.empty());
  EXPECT_EQ(third.restarts, (std::vector<uintptr_t>{kRestartStartNewCopy}));
  EXPECT_EQ(card.Read("new_qrv-i.exe"), "MZ newer utility");
}

// The reference server behind a link that breaks every connection once 150000 bytes have come
// back: each new attempt asks for the rest with Range and the server answers 206 with it, so a
// file of 400000 bytes arrives whole, in pieces, within one run.
TEST(UpdateAgainstReferenceServer, ALinkThatKeepsBreakingDeliversAFileInPieces) {
  if (!fsys::exists(ServerBinary())) GTEST_SKIP() << "qrv-update-server is not built";
  TempCard repository;
  const fsys::path root = repository.Path();
  WriteRepository(root);
  // Bytes that do not compress, so the answer crosses the link as long as the file is.
  std::string big(400000, '\0');
  std::mt19937 random(29);
  for (char& b : big) b = static_cast<char>(random());
  WriteFile(root / "card" / "big.bin", big);
  ReferenceServer server(root);
  ASSERT_TRUE(server.ok()) << "qrv-update-server did not start";
  CutRelay relay(server.port(), 150000);

  TempCard card;
  RunOptions options;
  options.batch = true;
  options.baseUrl = L"http://127.0.0.1:" + std::to_wstring(relay.port());
  SetRetryTimingForTesting(RetryTiming{20, 100, 20000});
  const RunOutcome outcome = RunUpdateThroughDialog(options);
  SetRetryTimingForTesting(RetryTiming{0, 0, 0});
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_TRUE(card.Read("big.bin") == big);
  EXPECT_GE(relay.cuts(), 2u);
  size_t rests = 0;
  for (const std::string& line : server.RequestLog()) {
    if (line.find("/script/get.php 206 ") != std::string::npos) ++rests;
  }
  EXPECT_GE(rests, 2u);
}

// The server cannot make the device's log folder (a file stands where it belongs), so it
// answers every upload with an error: the card's logs stay for the next run, and the update
// itself goes on.
TEST(UpdateAgainstReferenceServer, LogsTheServerCouldNotStoreStayOnTheCard) {
  if (!fsys::exists(ServerBinary())) GTEST_SKIP() << "qrv-update-server is not built";
  TempCard repository;
  const fsys::path root = repository.Path();
  WriteRepository(root);
  WriteFile(root / "logs" / "12345", "in the way");
  ServerProcess server(root);
  ASSERT_TRUE(server.ok()) << "qrv-update-server did not start";

  TempCard card;
  card.Write("logs/device.log", "log line");
  card.Write("logs/2026/older.log", "older line");
  RunOptions options;
  options.batch = true;
  options.baseUrl = server.BaseUrl();
  const RunOutcome outcome = RunUpdateThroughDialog(options);
  EXPECT_TRUE(outcome.boxes.empty());
  EXPECT_EQ(card.Read("a.txt"), "alpha");
  EXPECT_EQ(card.Read("logs/device.log"), "log line");
  EXPECT_EQ(card.Read("logs/2026/older.log"), "older line");
  EXPECT_EQ(ReadFile(root / "logs" / "12345"), "in the way");
}

// A card that takes only part of a file: the write is reported, nothing half-written stays
// under the record's name, and the manifest is not written.
TEST(UpdateOnAFullCard, ShortWriteAbortsTheRun) {
  TempCard card;
  FakeUpdateServer server;
  server.Serve({{"small.txt", "fits"}, {"large.bin", std::string(64 * 1024, 'L')}, {"later.txt", "x"}});
  card.Write("large.bin", "the old large file");
  card.Write("ver.dat", "old manifest");

  RunOptions options;
  options.batch = true;
  options.baseUrl = server.server().BaseUrlW();
  RunOutcome outcome;
  {
    qrv::test::FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.active());
    outcome = RunUpdateThroughDialog(options);
  }

  ASSERT_EQ(outcome.boxes.size(), 2u);
  EXPECT_EQ(outcome.boxes[0].text, L"Cannot create file (2)");
  EXPECT_EQ(outcome.boxes[1].text, L"Update failed");
  EXPECT_EQ(card.Read("small.txt"), "fits");
  EXPECT_EQ(card.Read("large.bin"), "the old large file");
  ExpectNoTemporaries(card, "full card");
  EXPECT_FALSE(card.Exists("later.txt"));
  EXPECT_EQ(card.Read("ver.dat"), "old manifest");
  ExpectRequestsUpTo(server.FileRequests(), 1, 3, "full card");
}

}  // namespace
}  // namespace qrv::test

namespace qrv::test {
namespace {

// Rows of a parts table; every `changeEvery`th row revised in the next release.
std::string PartRows(unsigned changeEvery) {
  std::string text;
  for (unsigned row = 0; row < 20000; ++row) {
    const bool revised = changeEvery > 0 && row % changeEvery == 7;
    text +=
        std::to_string(row) + ";part " + std::to_string(row * 7919 % 100003) + (revised ? ";revised\n" : ";stock\n");
  }
  return text;
}

// A card holding the first release's rows updated to the second's from the real server, which
// keeps a delta between them: rebuilt from the card's copy, or, when the delta does not rebuild
// (damaged on the server, or the card's copy changed after it was judged), fetched whole in the
// same run; a delta cut mid-way is fetched again from its start (its bytes are no part of the
// file, so there is nothing to resume). The card ends with the listed content every time.
TEST(UpdateAgainstReferenceServer, ADeltaRebuildsTheFileOrTheWholeFileComes) {
  if (!fsys::exists(ServerBinary())) GTEST_SKIP() << "qrv-update-server is not built";
  const std::string oldRows = PartRows(0);
  const std::string newRows = PartRows(50) + "20000;part new;stock\n";
  enum class Fault { kNone, kDamagedDelta, kCopyChanged, kCutDelta };
  // Past the list answer (one file) and into the delta's answer, whichever connection carries it.
  constexpr size_t kCutAt = 1000;
  const struct {
    const char* label;
    Fault fault;
    size_t requests;  // get.php requests for the file
    bool deltaAgain;  // the second answer the delta again, not the whole file
  } kCases[] = {
      {"rebuilt", Fault::kNone, 1, false},
      {"a delta that does not rebuild", Fault::kDamagedDelta, 2, false},
      {"the card's copy changed after judging", Fault::kCopyChanged, 2, false},
      {"a delta cut mid-way, fetched again", Fault::kCutDelta, 2, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempCard repository;
    const fsys::path root = repository.Path();
    WriteRepository(root);
    WriteFile(root / "r1" / "rows.txt", oldRows);
    WriteFile(root / "r2" / "rows.txt", newRows);
    for (const char* tree : {"r1", "r2"}) {
      const std::string publish = ServerBinary().string() + " publish --root " + root.string() + " " +
                                  (root / tree).string() + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(publish.c_str()), 0);
    }
    fsys::path delta;
    for (const auto& entry : fsys::recursive_directory_iterator(root / "objects")) {
      if (entry.path().filename().string().find(".delta-") != std::string::npos) delta = entry.path();
    }
    ASSERT_FALSE(delta.empty());
    // The new rows' whole answer as the server keeps it for an updater offering zstd.
    const std::string object = delta.filename().string().substr(0, 64);
    const uintmax_t compressedBytes = fsys::file_size(delta.parent_path() / (object + ".zst"));
    const uintmax_t deltaBytes = fsys::file_size(delta);
    ASSERT_GT(deltaBytes, 2 * kCutAt) << "a cut at " << kCutAt << " bytes would miss the delta";
    if (c.fault == Fault::kDamagedDelta) {
      std::string bytes = ReadFile(delta);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
      WriteFile(delta, bytes);
    }
    ReferenceServer server(root);
    ASSERT_TRUE(server.ok());
    CutRelay relay(server.port(), kCutAt, true);
    ASSERT_GT(relay.port(), 0);

    TempCard card;
    card.Write("rows.txt", oldRows);
    if (c.fault == Fault::kCopyChanged) {
      RecordStates::SetTraceForTesting([&](size_t, RecordState, RecordState to) {
        // Judged against the old rows; by the time the delta comes they are others.
        if (to == RecordState::kRequested) card.Write("rows.txt", std::string(oldRows.size(), 'x'));
      });
    }
    RunOptions options;
    options.batch = true;
    options.baseUrl =
        c.fault == Fault::kCutDelta ? L"http://127.0.0.1:" + std::to_wstring(relay.port()) : server.BaseUrl();
    SetRetryTimingForTesting(RetryTiming{20, 100, 20000});
    const RunOutcome outcome = RunUpdateThroughDialog(options);
    SetRetryTimingForTesting(RetryTiming{0, 0, 0});
    RecordStates::SetTraceForTesting(nullptr);
    EXPECT_EQ(relay.cuts(), c.fault == Fault::kCutDelta ? 1u : 0u);
    EXPECT_TRUE(outcome.boxes.empty()) << (outcome.boxes.empty() ? std::string()
                                                                 : std::string(outcome.boxes[0].text.begin(),
                                                                               outcome.boxes[0].text.end()));
    EXPECT_TRUE(card.Read("rows.txt") == newRows);
    std::vector<uint64_t> sent;
    for (const std::string& line : server.RequestLog()) {
      const size_t at = line.find("/script/get.php 200 ");
      if (at != std::string::npos) sent.push_back(std::stoull(line.substr(at + 20)));
    }
    sent.pop_back();  // the closing request
    ASSERT_EQ(sent.size(), c.requests);
    // The first answer is the delta, far smaller than the file; the second the whole file
    // compressed, or the whole delta again (200, from its start: a resumed one would be 206).
    // A cut answer is logged with what the relay took of it.
    if (c.fault == Fault::kCutDelta) {
      EXPECT_LE(sent[0], deltaBytes);
    } else {
      EXPECT_EQ(sent[0], deltaBytes);
    }
    EXPECT_LT(sent[0], newRows.size() / 20);
    if (c.requests > 1) EXPECT_EQ(sent[1], c.deltaAgain ? deltaBytes : compressedBytes);
  }
}

}  // namespace
}  // namespace qrv::test
