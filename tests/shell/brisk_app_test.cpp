#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "resources/resource.h"
#include "shell/brisk_app.h"
#include "shell/shell_fixture.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

using shelltest::MessageBoxRecorder;
using shelltest::ScopedCommandLine;
using shelltest::ScopedLanguage;

// The words go through the framework's own walk, which strips one leading '/' or '-'.
TEST(CommandLine, WordsSetTheirFlags) {
  struct Case {
    std::vector<std::wstring> words;
    int batch;
    int newCopy;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{L"/b"}, 1, 0},
      {{L"-b"}, 1, 0},
      {{L"b"}, 1, 0},
      {{L"/e"}, 0, 1},
      {{L"-e"}, 0, 1},
      {{L"e"}, 0, 1},
      {{L"/b", L"/e"}, 1, 1},
      {{L"/B"}, 0, 0},
      {{L"/E"}, 0, 0},
      {{L"--b"}, 0, 0},
      {{L"//e"}, 0, 0},
      {{L"/be"}, 0, 0},
      {{L"/batch"}, 0, 0},
      {{L"report.txt", L"/p"}, 0, 0},
      {{L"report.txt", L"/e"}, 0, 1},
  };
  for (const Case& c : cases) {
    ScopedCommandLine commandLine(c.words);
    CBriskApp app;
    CCustomCommandLineInfo info;
    app.ParseCommandLine(info);
    std::wstring joined;
    for (const std::wstring& word : c.words) joined += word + L" ";
    const std::string name(joined.begin(), joined.end());
    EXPECT_EQ(c.batch, info.m_bBatch) << "words: " << name;
    EXPECT_EQ(c.newCopy, info.m_bNewCopy) << "words: " << name;
  }
}

// Without "b" or "e" the program waits for the user and ends with the dialog.
TEST(CommandLine, OtherWordsLeaveTheWindowWaiting) {
  qrv::test::TempCard card;
  ScopedCommandLine commandLine({L"/B", L"report.txt"});
  int result = -1;
  std::thread program([&result] { result = RunBriskApplication(); });
  const qrv::WindowHandle window = qrv::ui::WaitForDialog(IDD_MAIN);
  if (window == nullptr) {
    ADD_FAILURE() << "no main window";
    program.join();
    return;
  }
  EXPECT_TRUE(qrv::ui::Enabled(window, IDC_START_UPDATE));
  EXPECT_TRUE(qrv::ui::Enabled(window, IDC_EXIT));
  qrv::ui::Click(window, IDC_EXIT);
  EXPECT_TRUE(qrv::ui::WaitForClose(window));
  program.join();
  EXPECT_EQ(0, result);
}

// "b" and "e" start an update at once; without pass.ini the run stops at its credentials
// check. A batch run then closes the window by itself; "e" leaves it open for the user.
TEST(CommandLine, AutoStartWordsRunAnUpdateAtOnce) {
  struct Case {
    std::vector<std::wstring> words;
    bool closesItself;
  };
  const Case cases[] = {
      {{L"/b"}, true},
      {{L"-b", L"/e"}, true},
      {{L"/e"}, false},
  };
  ScopedLanguage language(1033);
  for (const Case& c : cases) {
    const std::string name = c.closesItself ? "closes itself" : "stays open";
    qrv::test::TempCard card;
    ScopedCommandLine commandLine(c.words);
    MessageBoxRecorder boxes;
    std::future<int> program = std::async(std::launch::async, RunBriskApplication);
    const bool ended = program.wait_for(std::chrono::seconds(c.closesItself ? 30 : 1)) == std::future_status::ready;
    EXPECT_EQ(c.closesItself, ended) << name;
    if (!ended) {
      const qrv::WindowHandle window = qrv::ui::WaitForDialog(IDD_MAIN);
      ASSERT_NE(nullptr, window) << name;
      // The run's message box comes first, then WM_JOB_FINISHED unlocks Exit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!qrv::ui::Enabled(window, IDC_EXIT) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      qrv::ui::Click(window, IDC_EXIT);
      EXPECT_TRUE(qrv::ui::WaitForClose(window)) << name;
    }
    EXPECT_EQ(0, program.get()) << name;
    const std::vector<std::wstring> expected = {L"Need User ID and Password"};
    EXPECT_EQ(expected, boxes.Texts()) << name;
    EXPECT_FALSE(card.Exists("old_qrv-i.exe")) << name;
  }
}

}  // namespace

}  // namespace qrv::test
