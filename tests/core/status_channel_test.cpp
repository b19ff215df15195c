#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/text.h"
#include "platform/ui_driver.h"
#include "resources/resource.h"
#include "shell/shell_fixture.h"
#include "support/temp_card.h"
#ifndef _WIN32
#include <chrono>
#include <mutex>
#include <thread>
#include "platform/posix/headless.h"
#endif

namespace qrv::test {

namespace {

using shelltest::RunAsWorker;

// A real main window and a job addressed to it; the test thread plays the worker.
class StatusChannel : public testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<shelltest::ModalRun>(dialog_, IDD_MAIN);
    window_ = run_->Window();
    ASSERT_NE(nullptr, window_);
    job_.owner = window_;
    job_.status = &channel();
  }
  void TearDown() override { run_.reset(); }

  qrv::StatusChannel& channel() { return dialog_.channel(); }
  void SetStrings(const std::wstring& stepLabel, const std::wstring& fileName) {
    channel().SetStepLabel(stepLabel);
    channel().SetFileName(fileName);
  }
  std::wstring StatusLog() { return channel().Log(); }
  void ExpectCaretAtEnd(const std::string& when) const {
    int start = -1;
    int end = -1;
    ui::Selection(window_, IDC_STATUS, &start, &end);
    const int length = static_cast<int>(qrv::Utf16Length(ui::Text(window_, IDC_STATUS)));
    EXPECT_EQ(length, start) << when;
    EXPECT_EQ(length, end) << when;
  }

  qrv::test::TempCard card_;
  shelltest::ProbeBriskDlg dialog_;
  std::unique_ptr<shelltest::ModalRun> run_;
  qrv::WindowHandle window_ = nullptr;
  WorkerJob job_;
};

TEST_F(StatusChannel, StatusPostsShowTheLogCountersAndNewestLine) {
  struct Step {
    bool newRun;  // the log starts afresh
    const wchar_t* text;
    int step;
    int count;
    const wchar_t* log;    // the status box afterwards
    const wchar_t* label;  // label 1009 afterwards
  };
  const Step steps[] = {
      {true, L"Connecting to server...", 0, 10, L"Connecting to server...", L"0/10 Files"},
      {false, L" OK\r\n\r\n", 0, 10, L"Connecting to server... OK\r\n\r\n", L"0/10 Files"},
      {false, L"Downloading file: a.bin", 3, 10, L"Connecting to server... OK\r\n\r\nDownloading file: a.bin",
       L"3/10 Files"},
      {false, L"", 10, 10, L"Connecting to server... OK\r\n\r\nDownloading file: a.bin", L"10/10 Files"},
      {true, L"Connecting...", 0, 5, L"Connecting...", L"0/5 Files"},
      {false, L" Error\r\n\r\n", 2, 5, L"Connecting... Error\r\n\r\n", L"2/5 Files"},
      // A new log longer than what the box shows is still a new log, not an extension.
      {true, L"Connecting to server, second attempt...", 0, 5, L"Connecting to server, second attempt...",
       L"0/5 Files"},
  };
  SetStrings(L"Files", L"");
  for (const Step& s : steps) {
    const std::string when = "after " + qrv::WideToUtf8(s.log);
    RunAsWorker([&] {
      channel().step = s.step;
      channel().stepCount = s.count;
      if (s.newRun) {
        channel().ResetLog(s.text);
        PostStatus(job_, L"");
        return;
      }
      PostStatus(job_, s.text);
    });
    ui::Sync(window_);
    EXPECT_EQ(s.log, ui::Text(window_, IDC_STATUS)) << when;
    EXPECT_EQ(s.label, ui::Text(window_, IDC_STEP_LABEL)) << when;
    ExpectCaretAtEnd(when);
    // The overall bar starts at 1, so a count of 0 leaves it empty.
    EXPECT_EQ(1, ui::ProgressLow(window_, IDC_PROGRESS_TOTAL)) << when;
    EXPECT_EQ(s.count, ui::ProgressHigh(window_, IDC_PROGRESS_TOTAL)) << when;
    EXPECT_EQ(std::max(1, s.step), ui::ProgressPos(window_, IDC_PROGRESS_TOTAL)) << when;
    EXPECT_EQ(0, static_cast<int>(channel().StatusPending())) << when;
  }
}

TEST_F(StatusChannel, KibCountsShowFullNumbersWhileTheBarTakesTheLow16Bits) {
  struct Case {
    double total;
    double now;
    const wchar_t* label;
    int high;
  };
  const Case cases[] = {
      {3000.0 * 1024 + 512, 1536, L"1/3000 KB", 3000},
      {65535.0 * 1024, 65535.0 * 1024, L"65535/65535 KB", 65535},
      {70000.0 * 1024 + 1023, 66000.0 * 1024 + 1023, L"66000/70000 KB", 70000 & 0xFFFF},
      // Beyond the 32-bit range the counts stop at its end instead of wrapping.
      {5e9, 1e3, L"0/2097151 KB", 2097151 & 0xFFFF},
  };
  SetStrings(L"KB", L"");
  for (const Case& c : cases) {
    const std::string when = qrv::WideToUtf8(c.label);
    int returned = -1;
    RunAsWorker([&] { returned = OnTransferProgressKb(&job_, c.total, c.now, 0, 0); });
    ui::Sync(window_);
    EXPECT_EQ(0, returned) << when;
    EXPECT_EQ(c.label, ui::Text(window_, IDC_STEP_LABEL)) << when;
    EXPECT_EQ(1, ui::ProgressLow(window_, IDC_PROGRESS_TOTAL)) << when;
    EXPECT_EQ(c.high, ui::ProgressHigh(window_, IDC_PROGRESS_TOTAL)) << when;
  }
}

// Each step is one callback on the worker; the label shows whether the window got a post.
TEST_F(StatusChannel, FilePercentagePostsOnlyWhenItGrows) {
  struct Step {
    const wchar_t* name;  // the file name before the callback
    uint32_t size;
    bool newFile;  // the run resets the percentage between files
    double now;
    const wchar_t* label;
    int pos;
  };
  const Step steps[] = {
      {L"a.bin", 100, true, 50, L"a.bin - 50% (100 B)", 50},
      // The same count again posts nothing: the label keeps the old name.
      {L"renamed", 100, false, 50, L"a.bin - 50% (100 B)", 50},
      {L"renamed", 100, false, 50.9, L"a.bin - 50% (100 B)", 50},
      {L"a.bin", 100, false, 51, L"a.bin - 51% (100 B)", 51},
      // The answer carries two framing bytes more than the listed size.
      {L"a.bin", 100, false, 102, L"a.bin - 102% (100 B)", 100},
      {L"big.dat", 4000000000u, true, 3999999999.0, L"big.dat - 99% (4000000000 B)", 99},
      // A listed size of 0: one post shows the name alone with an empty bar, then nothing.
      {L"empty.txt", 0, true, 2, L"empty.txt", 0},
      {L"renamed", 0, false, 2, L"empty.txt", 0},
      {L"renamed", 0, false, 0, L"empty.txt", 0},
      {L"next.txt", 0, true, 0, L"next.txt", 0},
  };
  for (const Step& s : steps) {
    const std::string when = qrv::WideToUtf8(s.name) + " at " + std::to_string(s.now);
    int returned = -1;
    RunAsWorker([&] {
      SetStrings(L"Files", s.name);
      channel().fileSize = s.size;
      if (s.newFile) channel().filePercent = 0;
      returned = OnFileProgress(&job_, s.now + 2, s.now, 0, 0);
    });
    ui::Sync(window_);
    EXPECT_EQ(0, returned) << when;
    EXPECT_EQ(s.label, ui::Text(window_, IDC_FILE_LABEL)) << when;
    EXPECT_EQ(s.pos, ui::ProgressPos(window_, IDC_PROGRESS_FILE)) << when;
    EXPECT_EQ(0, static_cast<int>(channel().ProgressPending())) << when;
  }
}

// Unanswered KiB posts may still be queued when the worker appends to the log; the window must
// end up showing exactly the log, built from its tails.
TEST_F(StatusChannel, InterleavedPostsAndAppendsEndWithTheWholeLog) {
  SetStrings(L"KB", L"");
  RunAsWorker([&] {
    channel().ResetLog(L"Downloading user manual...");
    for (int i = 0; i < 300; ++i) {
      OnTransferProgressKb(&job_, 300.0 * 1024, i * 1024.0, 0, 0);
      if (i == 150) channel().ResetLog(L"second half\r\n");
      channel().AppendLog(L"line " + std::to_wstring(i) + L"\r\n");
      if (i % 7 == 0) PostStatus(job_, L"*");
    }
    PostStatus(job_, L"end");
  });
  ui::Sync(window_);
  const std::wstring log = StatusLog();
  EXPECT_EQ(0u, log.find(L"second half\r\nline 150\r\nline 151"));
  EXPECT_EQ(log, ui::Text(window_, IDC_STATUS));
  EXPECT_EQ(L"299/300 KB", ui::Text(window_, IDC_STEP_LABEL));
  ExpectCaretAtEnd("after the last post");
}

// Whatever the user does to the status box between two refreshes, the next one shows the log
// whole again: the window's own appends must not land behind the user's text.
TEST_F(StatusChannel, AUsersEditIsReplacedWholeByTheNextRefresh) {
  enum class Refresh { kStatusPost, kFileProgress, kStartThenStatusPost };
  struct Case {
    const char* label;
    std::wstring typed;
    Refresh refresh;
    const wchar_t* shown;  // the status box afterwards
  };
  const std::wstring first = L"first line\r\n";
  const std::wstring both = first + L"second line\r\n";
  const Case cases[] = {
      {"other text, then a status line", L"typed by the user", Refresh::kStatusPost, both.c_str()},
      {"box cleared, then a status line", L"", Refresh::kStatusPost, both.c_str()},
      {"text added after the log, then a status line", first + L"typed", Refresh::kStatusPost, both.c_str()},
      {"other text, then a file's progress", L"typed by the user", Refresh::kFileProgress, first.c_str()},
      {"other text read back by a start", L"typed by the user", Refresh::kStartThenStatusPost, both.c_str()},
  };
  SetStrings(L"Files", L"empty.txt");
  for (const Case& c : cases) {
    RunAsWorker([&] {
      channel().ResetLog(first);
      PostStatus(job_, L"");
    });
    ASSERT_EQ(first, ui::Text(window_, IDC_STATUS)) << c.label;
    ui::Type(window_, IDC_STATUS, c.typed);
    ASSERT_EQ(c.typed, ui::Text(window_, IDC_STATUS)) << c.label;
    if (c.refresh == Refresh::kStartThenStatusPost) {
      ui::Click(window_, IDC_START_UPDATE);
      EXPECT_EQ(1u, dialog_.TakeStarts().size()) << c.label;
    }
    RunAsWorker([&] {
      if (c.refresh == Refresh::kFileProgress) {
        channel().fileSize = 0;
        channel().filePercent = 0;
        OnFileProgress(&job_, 4, 2, 0, 0);
        return;
      }
      PostStatus(job_, L"second line\r\n");
    });
    ui::Sync(window_);
    EXPECT_EQ(c.shown, ui::Text(window_, IDC_STATUS)) << c.label;
    ExpectCaretAtEnd(c.label);
    // Later lines extend what is now shown, as for a box nobody touched.
    RunAsWorker([&] { PostStatus(job_, L"third line"); });
    ui::Sync(window_);
    EXPECT_EQ(StatusLog(), ui::Text(window_, IDC_STATUS)) << c.label;
    qrv::ws::PostWindowMessage(window_, WM_JOB_FINISHED, 0, 0);
    ui::Sync(window_);
  }
}

#ifndef _WIN32
// A status box that is slow to change (a long log on some systems) is written at most every so
// often, while the worker's texts are still taken one by one; the run's end shows them all.
TEST_F(StatusChannel, ASlowStatusBoxIsRefreshedInBatchesAndEndsWhole) {
  std::mutex mutex;
  int boxWrites = 0;
  qrv::headless::SetTextObserver([&](qrv::WindowHandle, int id, const std::wstring&, bool) {
    if (id != IDC_STATUS) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(mutex);
    ++boxWrites;
  });
  constexpr int kPosts = 60;
  SetStrings(L"Files", L"");
  RunAsWorker([&] {
    channel().ResetLog(L"Connecting to server...");
    PostStatus(job_, L" OK\r\n\r\n");
    for (int i = 1; i <= kPosts; ++i) {
      channel().step = i;
      channel().stepCount = kPosts;
      PostStatus(job_, L"line " + std::to_wstring(i) + L"\r\n");
    }
  });
  qrv::ws::PostWindowMessage(window_, WM_JOB_FINISHED, 0, 0);
  // Only the window's own refresh may catch up here: no Sync, which would fire its timer.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ui::Enabled(window_, IDC_START_UPDATE) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qrv::headless::SetTextObserver(nullptr);
  EXPECT_EQ(StatusLog(), ui::Text(window_, IDC_STATUS));
  EXPECT_EQ(L"60/60 Files", ui::Text(window_, IDC_STEP_LABEL));
  EXPECT_EQ(kPosts, ui::ProgressPos(window_, IDC_PROGRESS_TOTAL));
  ExpectCaretAtEnd("after the run");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_LT(boxWrites, kPosts / 4) << "one write per post";
}
#endif

}  // namespace

}  // namespace qrv::test
