// The headless window system and its test driver, on dialogs whose handler records what reaches
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/posix/console.h"
#include "platform/posix/headless.h"
#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "support/recording_dialog.h"

namespace qrv {
namespace {

using test::Commands;
using test::DialogRecorder;
using test::kRecordedMessage;
using test::RunningDialog;

// Drives dialogs without a screen and checks what the program, the user and the console each get
// to see. RunningDialog runs a template with a DialogRecorder as handler; ws calls play the
// program, ui calls play the user, and the recorder's events or the control state show the
// outcome. The console tests build on that: a Writer turns status texts into terminal output, and
// the hint functions turn a dialog into keys and typed lines back into clicks or text.
TEST(HeadlessWindow, StartsFromTheTemplate) {
  DialogRecorder handler;
  RunningDialog dialog(IDD_MAIN, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ui::FocusId(window), IDC_EXIT);  // the first tab stop
  EXPECT_EQ(ui::PasswordChar(window, IDC_PASSWORD), L'\u25CF');
  EXPECT_EQ(ui::PasswordChar(window, IDC_SERIAL), 0);
  EXPECT_EQ(ui::ProgressLow(window, IDC_PROGRESS_TOTAL), 0);
  EXPECT_EQ(ui::ProgressHigh(window, IDC_PROGRESS_TOTAL), 100);
  EXPECT_TRUE(ui::Visible(window, IDC_WIFI_SETTINGS));
  EXPECT_FALSE(ui::Exists(window, 4242));
  EXPECT_EQ(ws::RunModalDialog(4242, &handler, nullptr), -1);
}

TEST(HeadlessWindow, TextCaretAndObserver) {
  DialogRecorder handler;
  RunningDialog dialog(IDD_MAIN, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  std::mutex mutex;
  std::vector<std::wstring> seen;
  // For an append the observer is handed just the added part. The prefixes "+" and "=" record
  // which kind of change each entry was.
  headless::SetTextObserver([&](WindowHandle from, int id, const std::wstring& text, bool appended) {
    if (from != window || id != IDC_STATUS) return;
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back((appended ? L"+" : L"=") + text);
  });
  ws::SetItemText(window, IDC_STATUS, L"ab");
  ws::SetItemText(window, IDC_STATUS, L"ab");  // unchanged: no news
  ws::AppendItemText(window, IDC_STATUS, L"c\u00e9");
  int start = -1;
  int end = -1;
  ui::Selection(window, IDC_STATUS, &start, &end);
  // An append leaves the caret at the end: "ab" and two more characters put it at 4. Setting a new
  // text sends it back to 0.
  EXPECT_EQ(start, 4);
  EXPECT_EQ(end, 4);
  ws::SetItemText(window, IDC_STATUS, L"new");
  ui::Selection(window, IDC_STATUS, &start, &end);
  EXPECT_EQ(end, 0);
  // The observer holds references to locals of this test, so it has to be removed before they go
  // out of scope.
  headless::SetTextObserver(nullptr);
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"=ab", L"+c\u00e9", L"=new"}));

  // Typing replaces the text of an enabled edit and leaves the others alone.
  ui::Type(window, IDC_SERIAL, L"SN-1");
  // Typing into a disabled edit changes neither its text nor the focus, so the focus is still on
  // the serial box below.
  ws::EnableItem(window, IDC_PASSWORD, false);
  ui::Type(window, IDC_PASSWORD, L"secret");
  EXPECT_EQ(ui::Text(window, IDC_SERIAL), L"SN-1");
  EXPECT_EQ(ui::Text(window, IDC_PASSWORD), L"");
  EXPECT_EQ(ui::FocusId(window), IDC_SERIAL);
}

TEST(HeadlessWindow, ProgressPositionStaysInRange) {
  struct Case {
    int low, high, pos, expected;
  } const cases[] = {{0, 100, 40, 40}, {0, 100, 102, 100}, {1, 10, 0, 1}, {1, 70000, 65536, 65536}};
  DialogRecorder handler;
  RunningDialog dialog(IDD_MAIN, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    // The range comes first because the rows share one bar: 65536 set while 1..10 still held would
    // end up as 10.
    ws::SetProgressRange(window, IDC_PROGRESS_FILE, c.low, c.high);
    ws::SetProgressPos(window, IDC_PROGRESS_FILE, c.pos);
    EXPECT_EQ(ui::ProgressPos(window, IDC_PROGRESS_FILE), c.expected) << c.low << ".." << c.high << " @" << c.pos;
  }
}

// Both dialogs have their own recorder, so the test can tell which of them received an input. In
// the event lists "c" stands before a command id and "m" before the first parameter of a posted
// message.
TEST(HeadlessWindow, NestedDialogBlocksItsOwner) {
  DialogRecorder inner;
  DialogRecorder outer;
  outer.OpenOnCommand(IDC_DOWNLOAD_MANUAL, IDD_WIFI, &inner);
  RunningDialog dialog(IDD_MAIN, &outer);
  WindowHandle main = dialog.Window();
  ASSERT_NE(main, nullptr);
  ui::Click(main, IDC_DOWNLOAD_MANUAL);  // returns once the nested dialog runs
  WindowHandle wifi = ui::WaitForDialog(IDD_WIFI, 5000);
  ASSERT_NE(wifi, nullptr);
  ui::Click(main, IDC_START_UPDATE);  // the owner takes no input meanwhile
  ws::PostWindowMessage(main, kRecordedMessage, 5, 0);
  // Sync lets the owner work through its queue before the events are read; without it "m5" might
  // not be recorded yet.
  ui::Sync(main);  // but its posted messages are still handled
  EXPECT_EQ(outer.Events(), (std::vector<std::string>{"c1010", "m5"}));
  ui::PressEscape(wifi);
  // The owner takes input again only when the nested dialog is gone, so the test waits for that
  // before it clicks.
  ASSERT_TRUE(ui::WaitForClose(wifi, 5000));
  ui::Click(main, IDC_START_UPDATE);
  // There is a single "c1000", from the click after the close. The earlier click was dropped, not
  // saved up for later.
  EXPECT_EQ(outer.Events(), (std::vector<std::string>{"c1010", "m5", "c1000"}));
  // Escape reaches the nested handler as the cancel command, just as a Cancel button would.
  EXPECT_EQ(inner.Events(), Commands({kIdCancel}));
}

// Closing ends input but not reading: a program or test may still look at the final texts through
// the old handle, while a search for an open dialog no longer finds it.
TEST(HeadlessWindow, ClosedWindowStaysReadable) {
  DialogRecorder handler;
  RunningDialog dialog(IDD_MAIN, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  ws::SetItemText(window, IDC_STATUS, L"done");
  ws::EndDialog(window, 7);
  EXPECT_EQ(dialog.Result(), 7);
  // A timeout of 0 is enough, because the dialog's result is already in and nothing is left to
  // wait for.
  EXPECT_TRUE(ui::WaitForClose(window, 0));
  // Posting to a closed window reports false, so the sender learns that nobody will handle the
  // message.
  EXPECT_FALSE(ws::PostWindowMessage(window, kRecordedMessage, 1, 0));
  EXPECT_EQ(ui::Text(window, IDC_STATUS), L"done");
  EXPECT_EQ(headless::FindOpenDialog(IDD_MAIN), nullptr);
}

// A message box has two ways out. With a hook set, the hook gets text and flags and its return
// value becomes the answer; without one, the text goes to stderr and the answer is OK.
TEST(HeadlessWindow, MessageBoxGoesToHookOrConsole) {
  std::vector<std::pair<std::wstring, unsigned>> calls;
  ws::SetMessageBoxHook([&](const std::wstring& text, unsigned flags) {
    calls.emplace_back(text, flags);
    return 6;
  });
  int result = 0;
  // The call comes from a thread without a dialog and with no owner window. Joining before the
  // checks makes result and calls readable here.
  std::thread worker([&] { result = ws::MessageBoxText(nullptr, L"From a worker", kMbIconWarning); });
  worker.join();
  ws::SetMessageBoxHook(nullptr);
  EXPECT_EQ(result, 6);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, L"From a worker");
  EXPECT_EQ(calls[0].second, kMbIconWarning);

  testing::internal::CaptureStderr();
  result = ws::MessageBoxText(nullptr, L"Line one\r\n\u66f4\u65b0", kMbOk);
  // The output starts with the program's name, "\r\n" becomes a plain "\n", the text is written as
  // UTF-8 and a line end is added.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qrv-i: Line one\n\xe6\x9b\xb4\xe6\x96\xb0\n");
  EXPECT_EQ(result, kIdOk);
}

// Status is given the whole text of the box and prints only what goes beyond the text already
// shown. A "\r" at the end is held back until the next text tells whether a "\n" follows: the
// first row prints no line end, and the second starts with it.
TEST(ConsoleFrontEnd, EchoesTheStatusBoxAsItGrows) {
  struct Step {
    bool append;  // only the added part is handed over
    const wchar_t* text;
    const char* printed;
  } const steps[] = {
      {false, L"Connecting to server...\r", "Connecting to server..."},  // its "\n" may still come
      {false, L"Connecting to server...\r\nfile.bin", "\nfile.bin"},
      {false, L"Connecting to server...\r\nfile.bin OK\r\n", " OK\n"},
      {false, L"Connecting to server...\r\nfile.bin OK\r\n", ""},
      {true, L"next OK\r", "next OK"},
      {true, L"\n", "\n"},  // the "\r\n" split over two appends is one line end
      {false, L"Connecting to server...\r\nfile.bin OK\r\nnext OK\r\n *\r\n", " *\n"},
      {false, L"Need User ID and Password", "Need User ID and Password"},  // replaced, at a line start
      {false, L"Other", "\nOther"},                                        // replaced mid-line
      {false, L"", ""},
  };
  // One writer serves all steps, because each result depends on the text and the line position
  // left by the step before. The appended parts count as well: the seventh step repeats them
  // within the full text, and only " *\n" is new.
  console::Writer writer;
  for (const Step& step : steps) {
    EXPECT_EQ(step.append ? writer.Append(step.text) : writer.Status(step.text), step.printed)
        << "after " << step.printed;
  }
  // Clearing the box printed nothing, so the cursor still stands behind "Other" and the line needs
  // a "\n" in front.
  EXPECT_EQ(writer.Line("[Enter] Go"), "\n[Enter] Go\n");  // the last text ended mid-line
}

// The keys follow the layout and not the tab order: Exit is the first tab stop but comes last
// here. An "&" in a caption is left out of the hint.
TEST(ConsoleFrontEnd, HintListsUsableButtonsTopDown) {
  DialogRecorder handler;
  RunningDialog dialog(IDD_MAIN, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  ws::SetItemText(window, IDC_EXIT, L"E&xit");
  ws::SetItemText(window, IDC_START_UPDATE, L"Start update");
  ws::SetItemText(window, IDC_DOWNLOAD_MANUAL, L"Download user manual");
  ws::ShowItem(window, IDC_WIFI_SETTINGS, false);
  auto buttons = console::HintButtons(window);
  EXPECT_EQ(console::HintLine(buttons), "[Enter] Start update  [m] Download user manual  [x] Exit");
  // A line is trimmed and compared without regard to case, so " M \r" means "m". The key must be
  // the whole line: "zz" fits nothing, and an empty line is Enter.
  struct Case {
    const char* line;
    console::InputKind kind;
    int id;
  } const cases[] = {
      {"", console::InputKind::kEnter, 0},         {" M \r", console::InputKind::kClick, IDC_DOWNLOAD_MANUAL},
      {"x", console::InputKind::kClick, IDC_EXIT}, {"w", console::InputKind::kNone, 0},  // hidden button
      {"\x1b", console::InputKind::kEscape, 0},    {"zz", console::InputKind::kNone, 0}};
  for (const Case& c : cases) {
    // The line is matched against the list it is given, so the console must build a new list
    // whenever buttons are shown, hidden, enabled or disabled.
    const console::Input input = console::ParseInput(c.line, buttons);
    EXPECT_EQ(input.kind, c.kind) << "line '" << c.line << "'";
    EXPECT_EQ(input.id, c.id) << "line '" << c.line << "'";
  }
  ws::EnableItem(window, IDC_START_UPDATE, false);
  ws::EnableItem(window, IDC_EXIT, false);
  // Disabled buttons drop out like hidden ones, and the Enter hint goes together with the start
  // button it belonged to.
  EXPECT_EQ(console::HintLine(console::HintButtons(window)), "[m] Download user manual");
}

// Every edit, check box and radio group of the Wi-Fi dialog gets a key, its label and its value;
// a value line turns into the typing or the click the user would make on screen.
TEST(ConsoleFrontEnd, FieldsOfTheDialogOnScreen) {
  DialogRecorder handler;
  RunningDialog dialog(IDD_WIFI, &handler);
  WindowHandle window = dialog.Window();
  ASSERT_NE(window, nullptr);
  const std::pair<int, const wchar_t*> captions[] = {{IDC_WIFI_SAVE, L"Save"},
                                                     {IDC_WIFI_CANCEL, L"Cancel"},
                                                     {IDC_WIFI_RESET, L"Reset to defaults"},
                                                     {IDC_WIFI_MODE_GROUP, L"Operation mode"},
                                                     {IDC_WIFI_STANDALONE, L"Standalone"},
                                                     {IDC_WIFI_CLIENT, L"Client"},
                                                     {IDC_WIFI_SECURITY_GROUP, L"Security"},
                                                     {IDC_WIFI_OPEN, L"Open"},
                                                     {IDC_WIFI_WPA, L"WPA"},
                                                     {IDC_WIFI_WPA2, L"WPA2"},
                                                     {IDC_WIFI_SSID_LABEL, L"SSID"},
                                                     {IDC_WIFI_PASSWORD_LABEL, L"Password"},
                                                     {IDC_WIFI_IP_GROUP, L"IP Address"},
                                                     {IDC_WIFI_DHCP, L"Automatic (DHCP)"},
                                                     {IDC_WIFI_MANUAL, L"Manual"},
                                                     {IDC_WIFI_SHOW_PASSWORD, L"Show password"},
                                                     {IDC_WIFI_MAC_LABEL, L"MAC Address"},
                                                     {IDC_WIFI_SSID, L"QRV-X-12345"},
                                                     {IDC_WIFI_PASSWORD, L"abc"}};
  // The captions matter because the field names are read from the dialog: a group box names its
  // radio buttons, and a label names the edit it belongs to.
  for (const auto& [id, text] : captions) ws::SetItemText(window, id, text);
  // With a password character set, the console shows one "*" for each character, so "abc" appears
  // as "***".
  ws::SetPasswordChar(window, IDC_WIFI_PASSWORD, L'*');
  // A radio group shows the caption of its checked button. The address group gets no click and
  // therefore shows "-".
  ui::Click(window, IDC_WIFI_STANDALONE);
  ui::Click(window, IDC_WIFI_WPA2);
  ws::EnableItem(window, IDC_WIFI_IP, false);

  const auto buttons = console::HintButtons(window);
  const auto fields = console::HintFields(window, buttons);
  // The MAC box is read-only and the address box disabled: neither is offered.
  EXPECT_EQ(console::FieldLine(fields),
            "[o] Operation mode: Standalone  [s] Security: WPA2  [i] SSID: QRV-X-12345  [p] Password: ***  "
            "[a] IP Address: -  [h] Show password: off");
  ASSERT_EQ(fields.size(), 6u);
  // Options are numbered from 1 in the prompt, and the square brackets hold the current value,
  // which an empty answer keeps.
  EXPECT_EQ(console::FieldPrompt(fields[0]), "Operation mode (1 Standalone, 2 Client) [Standalone]: ");
  EXPECT_EQ(console::ParseInput("i", buttons, fields).kind, console::InputKind::kField);
  // For a field, id is the index in the list and not a control id: "i" is the SSID, the third
  // entry, so 2. It can be used directly as fields[id].
  EXPECT_EQ(console::ParseInput("i", buttons, fields).id, 2);

  // A change is either a click on clickId or, when type is true, the text to enter; 0 with false
  // means there is nothing to do. Options are accepted by number or by caption in any case, so "2"
  // and " client " both choose Client.
  struct Case {
    size_t field;
    const char* line;
    int clickId;
    bool type;
    const wchar_t* text;
  } const cases[] = {
      {0, "2", IDC_WIFI_CLIENT, false, L""},        {0, " client ", IDC_WIFI_CLIENT, false, L""},
      {1, "open", IDC_WIFI_OPEN, false, L""},       {1, "4", 0, false, L""},    // no such option
      {2, "Home \u00e9", 0, true, L"Home \u00e9"},  {2, "", 0, false, L""},     // an empty answer keeps the text
      {5, "y", IDC_WIFI_SHOW_PASSWORD, false, L""}, {5, "off", 0, false, L""},  // already off: no click
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + " '" + c.line + "'");
    // Parsing only works out the change and does not touch the dialog. That is why "off" still
    // finds the box unchecked after the "y" row.
    const console::FieldChange change = console::ParseFieldValue(fields[c.field], c.line);
    EXPECT_EQ(change.clickId, c.clickId);
    EXPECT_EQ(change.type, c.type);
    EXPECT_EQ(change.text, c.text);
  }
}

}  // namespace
}  // namespace qrv
