/*
 * Checks how command-line words steer the program, from the parsed flags to the process's exit
 * status. The parsing test calls the parser directly; the others run the whole application on a
 * second thread while the test's thread works the window through the UI driver. Command line, card
 * and server address must be in place before that thread starts, and its result is read only after
 * the program has ended. A batch run closes its own window; in the other runs the test has to
 * click Exit, or the program would not end.
 */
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
#include "support/scripted_responder.h"
#include "support/temp_card.h"
#include "transport/server.h"
#include "update/update_harness.h"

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
  // After the single strip a word must be exactly "b" or "e", in lower case. "--b" is left as "-b"
  // and "//e" as "/e", so neither counts, and "/be" is not read as two flags. A word that is no
  // flag does not stop later ones from counting.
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
    // Narrowing character by character is enough because the words in the table are plain ASCII.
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
  // The call returns when the dialog ends, so it needs a thread of its own. `result` is read only
  // after the join.
  std::thread program([&result] { result = RunBriskApplication(); });
  const qrv::WindowHandle window = qrv::ui::WaitForDialog(IDD_MAIN);
  // An ASSERT would return with the thread still joinable, and its destructor would then terminate
  // the whole test program. The failure is therefore recorded by hand and the thread joined first.
  if (window == nullptr) {
    ADD_FAILURE() << "no main window";
    program.join();
    return;
  }
  // Both buttons enabled means that no run was started; a running worker locks them.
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
  // Fixes the language, as the expected message text depends on it.
  ScopedLanguage language(1033);
  for (const Case& c : cases) {
    const std::string name = c.closesItself ? "closes itself" : "stays open";
    qrv::test::TempCard card;
    ScopedCommandLine commandLine(c.words);
    MessageBoxRecorder boxes;
    // The future's destructor waits for the program. It is declared last, so the recorder, command
    // line and card are still there until the program has ended, even when an ASSERT leaves early.
    std::future<int> program = std::async(std::launch::async, RunBriskApplication);
    // A window that should close gets up to 30 seconds and is usually done sooner. One that should
    // stay open is watched for the full second.
    const bool ended = program.wait_for(std::chrono::seconds(c.closesItself ? 30 : 1)) == std::future_status::ready;
    EXPECT_EQ(c.closesItself, ended) << name;
    if (!ended) {
      const qrv::WindowHandle window = qrv::ui::WaitForDialog(IDD_MAIN);
      ASSERT_NE(nullptr, window) << name;
      // The run's message box comes first, then WM_JOB_FINISHED unlocks Exit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Exit is locked while the worker runs, so a click sent too early would be lost.
      while (!qrv::ui::Enabled(window, IDC_EXIT) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      qrv::ui::Click(window, IDC_EXIT);
      EXPECT_TRUE(qrv::ui::WaitForClose(window)) << name;
    }
    // Both kinds report the failed run, including the one whose window the user closed.
    EXPECT_EQ(kRunOtherFailure, program.get()) << name;
    const std::vector<std::wstring> expected = {L"Need User ID and Password"};
    EXPECT_EQ(expected, boxes.Texts()) << name;
    EXPECT_FALSE(card.Exists("old_qrv-i.exe")) << name;
  }
}

// A script must tell a failed update from a good one: a run started with "b" or "e" ends the
// process with how it ended; a window the user started ends with 0 whatever its runs did.
TEST(CommandLine, ExitStatusTellsHowTheRunEnded) {
  // What the program meets: a connection that closes without an answer, a refused login, a file
  // reply without its expected start, a file that is new to the card, and one the card already
  // has.
  enum class Served { kNothing, kLoginRefused, kFileUnframed, kFileNew, kFileCurrent };
  struct Case {
    const char* label;
    std::vector<std::wstring> words;
    Served served;
    int status;
  };
  // The same refused login ends with kRunLoginRefused after "-b" or "/e" but with 0 in a window
  // the user started. A file that is already current counts as a complete run.
  const Case cases[] = {
      {"complete", {L"b"}, Served::kFileNew, kRunComplete},
      {"already current", {L"/b"}, Served::kFileCurrent, kRunComplete},
      {"no server", {L"/b"}, Served::kNothing, kRunCannotConnect},
      {"login refused", {L"-b"}, Served::kLoginRefused, kRunLoginRefused},
      {"a file fails", {L"/b"}, Served::kFileUnframed, kRunUpdateFailed},
      {"e: login refused", {L"/e"}, Served::kLoginRefused, kRunLoginRefused},
      {"e: complete", {L"/e"}, Served::kFileNew, kRunComplete},
      {"user's window, login refused", {}, Served::kLoginRefused, 0},
      {"user's window, no server", {}, Served::kNothing, 0},
  };
  ScopedLanguage language(1033);
  const ServedFile file{"a.txt", "new content"};
  for (const Case& c : cases) {
    qrv::test::TempCard card;
    card.Write("pass.ini", "serial=12345\npass=secret\n");
    FakeUpdateServer server;
    // Accepts the connection and closes it without sending a byte, which stands for "no server"
    // and still lets the test count the attempt.
    ScriptedResponder silent(ScriptedAnswer{"", ScriptedAnswer::Then::kClose, false});
    server.Serve({file});
    if (c.served == Served::kLoginRefused) server.SetListAnswer("Ix");
    if (c.served == Served::kFileUnframed) server.SetFileReply(0, "XXnew content");
    // The card's copy equals the served one, so there is nothing to replace.
    if (c.served == Served::kFileCurrent) card.Write("a.txt", file.content);
    // Has to be set before the program starts, because the words "b" and "e" begin the run at
    // once.
    SetServerBaseUrlForTesting(c.served == Served::kNothing ? silent.BaseUrlW() : server.server().BaseUrlW());
    ScopedCommandLine commandLine(c.words);
    MessageBoxRecorder boxes;
    std::future<int> program = std::async(std::launch::async, RunBriskApplication);
    // Looks at the last letter of the first word, which covers "b", "/b" and "-b". These windows
    // close by themselves, so the test leaves them alone.
    const bool batch = !c.words.empty() && c.words[0].back() == L'b';
    if (!batch) {
      const qrv::WindowHandle window = qrv::ui::WaitForDialog(IDD_MAIN);
      ASSERT_NE(nullptr, window) << c.label;
      // Without a word nothing starts by itself, so the test starts the run as a user would.
      if (c.words.empty()) qrv::ui::Click(window, IDC_START_UPDATE);
      // Exit comes back once the run that reached a server has ended.
      const auto runEnded = [&] {
        // Exit is enabled before a run as well as after it. Only together with a first contact
        // does an enabled Exit mean that the run is over.
        const bool asked = !server.Requests().empty() || silent.ConnectionCount() > 0;
        return asked && qrv::ui::Enabled(window, IDC_EXIT);
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!runEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      qrv::ui::Click(window, IDC_EXIT);
      EXPECT_TRUE(qrv::ui::WaitForClose(window)) << c.label;
    }
    ASSERT_EQ(std::future_status::ready, program.wait_for(std::chrono::seconds(60))) << c.label;
    EXPECT_EQ(c.status, program.get()) << c.label;
  }
}

}  // namespace

}  // namespace qrv::test
