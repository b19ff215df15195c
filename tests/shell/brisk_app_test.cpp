#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "resources/resource.h"
#include "shell/brisk_app.h"
#include "shell/shell_fixture.h"
#include "support/temp_card.h"

namespace {

using shelltest::ScopedCommandLine;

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

}  // namespace
