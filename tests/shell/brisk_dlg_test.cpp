/*
 * Exercises the main dialog from the outside: its start state, the lock while a worker runs,
 * restarts, the Wi-Fi dialog and the taking over of credentials. ModalRun keeps the dialog open
 * while the test's thread clicks, types and reads through the UI driver. ProbeBriskDlg hands over
 * the jobs the dialog wanted to start, and the tests then play the worker by posting its WM_JOB
 * messages. A post or click is followed by ui::Sync before its effect is read. The card's pass.ini
 * has to be written before the dialog opens; the last test needs no window at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/credentials.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui_driver.h"
#include "resources/resource.h"
#include "services/manual_download.h"
#include "shell/brisk_dlg.h"
#include "shell/shell_fixture.h"
#include "support/temp_card.h"
#include "update/update_run.h"

namespace qrv::test {

namespace {

using shelltest::MessageBoxRecorder;
using shelltest::ModalRun;
using shelltest::ProbeBriskDlg;
using shelltest::ScopedLanguage;

// The start test expects these values in the boxes, and the worker test compares the file with
// this text to show that it was not rewritten.
constexpr char kPassIni[] = "serial=AB1234567\npass=secret\n";

// These are locked and released together. Exit is among them, so the window cannot be left by that
// button during a run.
const int kStartControls[] = {IDC_START_UPDATE, IDC_SERIAL, IDC_PASSWORD, IDC_NOTIFY, IDC_EXIT, IDC_DOWNLOAD_MANUAL};

// Checks either state of the lock. The status box stays enabled and the Wi-Fi button hidden in
// both, so those two checks do not depend on `enabled`.
void ExpectStartControlsEnabled(qrv::WindowHandle window, bool enabled, const std::string& when) {
  for (int id : kStartControls) EXPECT_EQ(enabled, ui::Enabled(window, id)) << "control " << id << ", " << when;
  EXPECT_TRUE(ui::Enabled(window, IDC_STATUS)) << when;
  EXPECT_FALSE(ui::Visible(window, IDC_WIFI_SETTINGS)) << when;
}

TEST(MainWindow, AtStartInEachLanguage) {
  struct Case {
    uint16_t language;
    const char* title;
    const char* startText;
  };
  // Title and start text are spelled out as UTF-8, independent of the text table, so a wrong table
  // for a language is noticed here.
  const Case cases[] = {
      {1033, "QRV-i software update ( v 3.4.0 )", "Start update"},
      {1041,
       "QRV-i  \xEF\xBD\xB1\xEF\xBD\xAF\xEF\xBE\x8C\xEF\xBE\x9F\xEF\xBE\x83\xEF\xBE\x9E\xEF\xBD\xB0\xEF\xBE\x84 ( v "
       "3.4.0 )",
       "\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97\xE3\x83\x87\xE3\x83\xBC\xE3\x83\x88\xE3\x83\x81\xE3\x82\xA7\xE3\x83\x83"
       "\xE3\x82\xAF"},
  };
  // These captions are looked up when they are compared, under the language then in force, so one
  // list serves both languages.
  const std::pair<int, TextId> captions[] = {{IDC_EXIT, kTextExit},
                                             {IDC_STATUS_LABEL, kTextStatus},
                                             {IDC_SERIAL_LABEL, kTextSerialNumber},
                                             {IDC_PASSWORD_LABEL, kTextPassword},
                                             {IDC_NOTIFY, kTextReceiveUpdateNews},
                                             {IDC_DOWNLOAD_MANUAL, kTextDownloadManual},
                                             {IDC_WIFI_SETTINGS, kTextWiFiSettings}};
  for (const Case& c : cases) {
    const std::string when = "language " + std::to_string(c.language);
    // Language and pass.ini must both be ready before the dialog opens, since it takes its
    // captions and the two boxes from them at that point.
    ScopedLanguage language(c.language);
    qrv::test::TempCard card;
    card.Write("pass.ini", kPassIni);
    ProbeBriskDlg dialog;
    ModalRun run(dialog, IDD_MAIN);
    const qrv::WindowHandle window = run.Window();
    ASSERT_NE(nullptr, window) << when;

    EXPECT_EQ(c.title, qrv::WideToUtf8(ui::Title(window))) << when;
    EXPECT_EQ(c.startText, qrv::WideToUtf8(ui::Text(window, IDC_START_UPDATE))) << when;
    for (const auto& [id, textId] : captions)
      EXPECT_EQ(LookupText(textId), ui::Text(window, id)) << when << " control " << id;
    EXPECT_EQ(L"AB1234567", ui::Text(window, IDC_SERIAL)) << when;
    EXPECT_EQ(L"secret", ui::Text(window, IDC_PASSWORD)) << when;
    EXPECT_EQ(L"", ui::Text(window, IDC_STATUS)) << when;
    EXPECT_EQ(L"", ui::Text(window, IDC_STEP_LABEL)) << when;
    EXPECT_EQ(L"", ui::Text(window, IDC_FILE_LABEL)) << when;
    EXPECT_TRUE(ui::Checked(window, IDC_NOTIFY)) << when;
    EXPECT_EQ(IDC_START_UPDATE, ui::FocusId(window)) << when;
    // Progress bars and their labels stay out of sight until there is a run to report.
    for (int id : {IDC_PROGRESS_TOTAL, IDC_STEP_LABEL, IDC_PROGRESS_FILE, IDC_FILE_LABEL}) {
      EXPECT_FALSE(ui::Visible(window, id)) << when << " control " << id;
    }
    for (int id : kStartControls) EXPECT_TRUE(ui::Visible(window, id)) << when << " control " << id;
    ExpectStartControlsEnabled(window, true, when);
    for (int id : {IDC_PROGRESS_TOTAL, IDC_PROGRESS_FILE}) {
      EXPECT_EQ(0, ui::ProgressLow(window, id)) << when;
      EXPECT_EQ(100, ui::ProgressHigh(window, id)) << when;
      EXPECT_EQ(0, ui::ProgressPos(window, id)) << when;
    }
  }
}

// Each start button hands a filled job to its worker, prepares its own bar and label, and
// locks every starting control and Exit until WM_JOB_FINISHED.
TEST(MainWindow, StartButtonsAndTheWorkerRunningState) {
  struct Case {
    const char* name;
    int button;
    WorkerProc proc;
    int bar;
    int clearedLabel;
    unsigned refresh;  // a message whose handler refreshes every control
  };
  // The two buttons use different halves of the window: an update resets the file bar and file
  // label, a manual download the total bar and step label.
  const Case cases[] = {
      {"Start update", IDC_START_UPDATE, UpdateThreadProc, IDC_PROGRESS_FILE, IDC_FILE_LABEL, WM_JOB_STATUS},
      {"Download user manual", IDC_DOWNLOAD_MANUAL, ManualThreadProc, IDC_PROGRESS_TOTAL, IDC_STEP_LABEL,
       WM_JOB_PROGRESS},
  };
  ScopedLanguage language(1033);
  for (const Case& c : cases) {
    qrv::test::TempCard card;
    card.Write("pass.ini", kPassIni);
    ProbeBriskDlg dialog;
    ModalRun run(dialog, IDD_MAIN);
    const qrv::WindowHandle window = run.Window();
    ASSERT_NE(nullptr, window) << c.name;

    // Leave both labels and the bar with values the start must replace.
    dialog.channel().SetStepLabel(L"stale");
    dialog.channel().SetFileName(L"stale");
    // The channel only holds the texts; the window shows them once it handles these messages.
    qrv::ws::PostWindowMessage(window, WM_JOB_STATUS, 0, 0);
    qrv::ws::PostWindowMessage(window, WM_JOB_PROGRESS, 0, 0);
    shelltest::RunOnUi(window, [&] {
      // A range of 5 to 50 with the position at 20 differs from the expected 0, 100 and 0 in every
      // value, so each has to be reset.
      qrv::ws::SetProgressRange(window, c.bar, 5, 50);
      qrv::ws::SetProgressPos(window, c.bar, 20);
    });
    // Confirms the starting point. If the stale texts had not reached the window, finding the
    // labels empty later would prove nothing.
    ASSERT_EQ(L"0/0 stale", ui::Text(window, IDC_STEP_LABEL)) << c.name;
    ASSERT_EQ(L"stale", ui::Text(window, IDC_FILE_LABEL)) << c.name;

    // The typed values differ from those in pass.ini, which shows that the job is filled from the
    // boxes at the click.
    ui::Type(window, IDC_SERIAL, L"ZZ9");
    ui::Type(window, IDC_PASSWORD, L"typed pw");
    // The box is checked when the window opens, so this click clears it and the job must carry 0.
    ui::Click(window, IDC_NOTIFY);
    ui::Click(window, c.button);
    ui::Sync(window);

    // Taking the starts also empties the list, so the later check for no second worker sees new
    // starts only.
    std::vector<ProbeBriskDlg::Start> starts = dialog.TakeStarts();
    ASSERT_EQ(1u, starts.size()) << c.name;
    EXPECT_EQ(c.proc, starts[0].proc) << c.name;
    // The job belongs to `starts`, which must live as long as this reference is used.
    const WorkerJob& job = *starts[0].job;
    EXPECT_EQ(window, job.owner) << c.name;
    EXPECT_EQ(L"ZZ9", job.serial) << c.name;
    EXPECT_EQ(L"typed pw", job.password) << c.name;
    EXPECT_EQ(0, job.notify) << c.name;
    EXPECT_EQ(0, job.batch) << c.name;
    // The job holds the path in a fixed array of kModulePathChars. A longer path is cut to one
    // character less, which leaves room for the terminator.
    EXPECT_EQ(qrv::TruncateUtf16(qrv::proc::ModulePath(), kModulePathChars - 1), std::wstring(job.modulePath))
        << c.name;
    EXPECT_EQ(L'\0', job.modulePath[kModulePathChars - 1]) << c.name;
    EXPECT_EQ(0, ui::ProgressLow(window, c.bar)) << c.name;
    EXPECT_EQ(100, ui::ProgressHigh(window, c.bar)) << c.name;
    EXPECT_EQ(0, ui::ProgressPos(window, c.bar)) << c.name;
    ExpectStartControlsEnabled(window, false, std::string(c.name) + " running");

    // A refresh now carries the label the start emptied.
    qrv::ws::PostWindowMessage(window, c.refresh, 0, 0);
    ui::Sync(window);
    // The step label must be quite empty, not "0/0": without a label text the counters are not
    // shown either.
    EXPECT_EQ(L"", ui::Text(window, c.clearedLabel)) << c.name;

    // Neither Esc nor Enter ends the window while the worker runs; no second worker starts.
    ui::PressEscape(window);
    ui::PressEnter(window);
    ui::Sync(window);
    // A window that wrongly accepted either key gets 300 ms to close.
    EXPECT_FALSE(run.WaitClosed(300)) << c.name;
    EXPECT_TRUE(dialog.TakeStarts().empty()) << c.name;

    // No worker is running in this test; the message alone is what ends the locked state.
    qrv::ws::PostWindowMessage(window, WM_JOB_FINISHED, 0, 0);
    ui::Sync(window);
    ExpectStartControlsEnabled(window, true, std::string(c.name) + " finished");
    EXPECT_EQ(kPassIni, card.Read("pass.ini")) << c.name << ": the typed values must not reach pass.ini";

    // The same key that was ignored during the run now closes the window, so it was the run that
    // held it open.
    ui::PressEscape(window);
    EXPECT_TRUE(run.WaitClosed()) << c.name;
  }
}

TEST(MainWindow, WorkerThatCannotStartLeavesTheWindowIdleAndSaysSo) {
  ScopedLanguage language(1033);
  qrv::test::TempCard card;
  MessageBoxRecorder boxes;
  ProbeBriskDlg dialog;
  // Has to be set before the clicks: each start is then refused, and the dialog has to undo its
  // lock itself because no WM_JOB_FINISHED will come.
  dialog.FailStarts(true);
  ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);

  // The second button can only be clicked if the first failure released the controls again.
  for (int button : {IDC_START_UPDATE, IDC_DOWNLOAD_MANUAL}) {
    ui::Click(window, button);
    ui::Sync(window);
    ExpectStartControlsEnabled(window, true, "button " + std::to_string(button));
  }
  // One box for each failed start; the manual download uses the same sentence as the update.
  const std::vector<std::wstring> expected(2, L"The update could not be started.");
  EXPECT_EQ(expected, boxes.Texts());
  ui::PressEscape(window);
  EXPECT_TRUE(run.WaitClosed());
}

TEST(MainWindow, RestartWithoutACopyEndsTheDialogEvenWhileAWorkerRuns) {
  qrv::test::TempCard card;
  ProbeBriskDlg dialog;
  ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  ui::Click(window, IDC_START_UPDATE);
  ui::Sync(window);
  // Makes sure the lock is really on, so that the close below is known to override it.
  ASSERT_FALSE(ui::Enabled(window, IDC_EXIT));
  qrv::ws::PostWindowMessage(window, WM_JOB_RESTART, kRestartCloseOnly, 0);
  ASSERT_TRUE(run.WaitClosed());
  // The dialog ends with 0, although the worker never reported that it finished.
  EXPECT_EQ(0, run.Result());
}

TEST(MainWindow, RestartFromAMissingSupportCopyKeepsTheWindowOpen) {
  qrv::test::TempCard card;
  MessageBoxRecorder boxes;
  ProbeBriskDlg dialog;
  ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  // The card is empty, so there is no support copy to prepare the replacement from.
  qrv::ws::PostWindowMessage(window, WM_JOB_RESTART, kRestartPrepareSelfReplacement, 0);
  ui::Sync(window);
  EXPECT_FALSE(run.WaitClosed(300));
  // The missing copy is passed over without a message, and the window remains usable.
  EXPECT_TRUE(boxes.Texts().empty());
  EXPECT_FALSE(card.Exists("new_qrv-i.exe"));
}

// The restarts that hand over to a new copy pause as the batch close does, with the run's last
// lines on screen: a refresh the window was still batching is shown before the pause.
TEST(MainWindow, RestartPauseShowsTheRunsLastLines) {
  for (uintptr_t kind : {uintptr_t{kRestartStartNewCopy}, uintptr_t{kRestartPrepareSelfReplacement}}) {
    SCOPED_TRACE(kind);
    qrv::test::TempCard card;
    // The file exists, so the restart gets past the check for a missing copy. Its content is no
    // program that could be accepted, so no new_qrv-i.exe may appear.
    card.Write("Support/updater/qrv-i.exe", "not a signed program");
    MessageBoxRecorder boxes;
    ProbeBriskDlg dialog;
    ModalRun run(dialog, IDD_MAIN);
    const qrv::WindowHandle window = run.Window();
    ASSERT_NE(nullptr, window);
    ui::Click(window, IDC_START_UPDATE);
    ui::Sync(window);
    std::vector<ProbeBriskDlg::Start> starts = dialog.TakeStarts();
    ASSERT_EQ(1u, starts.size());
    // The worker code below posts through this job, so `starts` has to outlive it.
    WorkerJob& job = *starts[0].job;
    // Switched on after the start, so that it is the run's own refreshes that are slow.
    dialog.SlowControls(true);
    // The second line comes within the window's refresh interval of the first, slow one, so its
    // refresh is batched; the restart follows it at once, as it does at the end of a run.
    shelltest::RunAsWorker([&] {
      PostStatus(job, L"first line\r\n");
      PostStatus(job, L"last line");
      qrv::ws::PostWindowMessage(job.owner, WM_JOB_RESTART, kind, 0);
    });
    ui::Sync(window);
    // Exactly one pause, with both lines on screen. Had the batched refresh been left waiting,
    // only the first line would be there.
    EXPECT_EQ(dialog.StatusAtPauses(), std::vector<std::wstring>{L"first line\r\nlast line"});
    EXPECT_FALSE(card.Exists("new_qrv-i.exe"));
  }
}

// The hidden button cannot be clicked; its handler, reached directly, opens the Wi-Fi dialog with
// the serial number last taken from the box, cut to 20 characters (the defaults show it).
TEST(MainWindow, WiFiSettingsTakeTheStoredSerialNumber) {
  ScopedLanguage language(1033);
  qrv::test::TempCard card;
  card.Write("pass.ini", kPassIni);
  ProbeBriskDlg dialog;
  ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);

  // The button is hidden, so the click must have no effect, and a null window after 300 ms is the
  // expected result.
  ui::Click(window, IDC_WIFI_SETTINGS);
  ui::Sync(window);
  EXPECT_EQ(nullptr, ui::WaitForDialog(IDD_WIFI, 300));

  struct Case {
    const wchar_t* typed;  // null: keep the value from pass.ini
    const wchar_t* ssid;
  };
  // The typed serial has 25 letters, A to Y. Cut to 20 it ends with T, and the fixed prefix goes
  // in front. The first case shows the pass.ini value, which is short enough to stay whole.
  const Case cases[] = {
      {nullptr, L"QRV-X-AB1234567"},
      {L"ABCDEFGHIJKLMNOPQRSTUVWXY", L"QRV-X-ABCDEFGHIJKLMNOPQRST"},
  };
  for (const Case& c : cases) {
    if (c.typed != nullptr) {
      // Typing alone is not enough: a start reads the box into the stored serial number.
      ui::Type(window, IDC_SERIAL, c.typed);
      ui::Click(window, IDC_START_UPDATE);
      // Plays the end of the worker straight away, so the start button is unlocked again and the
      // window is idle.
      qrv::ws::PostWindowMessage(window, WM_JOB_FINISHED, 0, 0);
      ui::Sync(window);
      // Discards the captured job, which this test has no use for.
      dialog.TakeStarts();
    }
    // The handler returns only when the Wi-Fi dialog closes. It is therefore posted without
    // waiting; a call that waited for it would never reach the Escape that closes the dialog.
    shelltest::PostToUi(window, [&dialog] { dialog.OnWiFiSettings(); });
    const qrv::WindowHandle wifi = ui::WaitForDialog(IDD_WIFI);
    ASSERT_NE(nullptr, wifi);
    EXPECT_EQ(c.ssid, ui::Text(wifi, IDC_WIFI_SSID));
    ui::PressEscape(wifi);
    EXPECT_TRUE(ui::WaitForClose(wifi));
  }
  // Leaving by Escape must not write any settings.
  EXPECT_FALSE(card.Exists("wifi/wifisettings.dat"));
}

// Only what pass.ini gave replaces the dialog's values; a file that did not open changes nothing.
TEST(MainWindow, AppliesOnlyTheCredentialsTheFileGave) {
  struct Case {
    const char* name;
    Credentials read;
    const wchar_t* serial;
    const wchar_t* password;
  };
  // A missing value and an empty one differ: nullopt keeps the old text, while an empty string was
  // given by the file and clears it. The leading flag tells whether the file opened.
  const Case cases[] = {
      {"no file", {false, std::nullopt, std::nullopt}, L"old serial", L"old password"},
      {"both values", {true, L"AB1", L"pw"}, L"AB1", L"pw"},
      {"serial only", {true, L"AB1", std::nullopt}, L"AB1", L"old password"},
      {"password only", {true, std::nullopt, L"pw"}, L"old serial", L"pw"},
      {"empty values", {true, L"", L""}, L"", L""},
  };
  for (const Case& c : cases) {
    // The dialog is never shown here. ApplyCredentials works on the two members directly, so they
    // can be set and read without a window or a UI thread.
    CBriskDlg dialog;
    dialog.m_strSerial = L"old serial";
    dialog.m_strPassword = L"old password";
    dialog.ApplyCredentials(c.read);
    EXPECT_EQ(c.serial, dialog.m_strSerial) << c.name;
    EXPECT_EQ(c.password, dialog.m_strPassword) << c.name;
  }
}

}  // namespace

}  // namespace qrv::test
