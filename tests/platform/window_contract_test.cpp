// The window system's contract, run through the test driver on both backends: under Wine it
// pins what real Win32 dialogs do, and on Linux the headless model must do the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "support/recording_dialog.h"

namespace {

using qrv::WindowHandle;
using qrv::test::Commands;
using qrv::test::DialogRecorder;
using qrv::test::kRecordedMessage;
using qrv::test::RecordedDialog;
namespace ws = qrv::ws;
namespace ui = qrv::ui;

TEST(WindowContract, ClicksFollowButtonKinds) {
  struct Case {
    const char* name;
    std::vector<int> disabled;
    std::vector<int> hidden;
    std::vector<int> clicks;
    std::vector<int> checked;  // every check box and radio button of the Wi-Fi dialog that ends checked
    // One entry for each click that took effect, in click order, even when the click left the
    // final state unchanged.
    std::vector<int> commands;
  };
  const int kToggles[] = {IDC_WIFI_STANDALONE, IDC_WIFI_CLIENT, IDC_WIFI_OPEN,   IDC_WIFI_WPA,
                          IDC_WIFI_WPA2,       IDC_WIFI_DHCP,   IDC_WIFI_MANUAL, IDC_WIFI_SHOW_PASSWORD};
  // In the second case CLIENT replaces STANDALONE and WPA2 replaces WPA, so two buttons end
  // checked although all four clicks are reported. A check box clicked three times goes on, off,
  // on.
  const Case cases[] = {
      {"radio checks itself", {}, {}, {IDC_WIFI_CLIENT}, {IDC_WIFI_CLIENT}, {IDC_WIFI_CLIENT}},
      {"radio clears its group only",
       {},
       {},
       {IDC_WIFI_STANDALONE, IDC_WIFI_WPA, IDC_WIFI_CLIENT, IDC_WIFI_WPA2},
       {IDC_WIFI_CLIENT, IDC_WIFI_WPA2},
       {IDC_WIFI_STANDALONE, IDC_WIFI_WPA, IDC_WIFI_CLIENT, IDC_WIFI_WPA2}},
      {"three groups stay apart",
       {},
       {},
       {IDC_WIFI_STANDALONE, IDC_WIFI_WPA, IDC_WIFI_MANUAL, IDC_WIFI_DHCP},
       {IDC_WIFI_STANDALONE, IDC_WIFI_WPA, IDC_WIFI_DHCP},
       {IDC_WIFI_STANDALONE, IDC_WIFI_WPA, IDC_WIFI_MANUAL, IDC_WIFI_DHCP}},
      {"group box inside a group is passed over",
       {},
       {},
       {IDC_WIFI_CLIENT, IDC_WIFI_OPEN},
       {IDC_WIFI_CLIENT, IDC_WIFI_OPEN},
       {IDC_WIFI_CLIENT, IDC_WIFI_OPEN}},
      {"check box toggles",
       {},
       {},
       {IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_SHOW_PASSWORD},
       {IDC_WIFI_SHOW_PASSWORD},
       {IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_SHOW_PASSWORD}},
      {"disabled controls ignore clicks",
       {IDC_WIFI_MANUAL, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_RESET},
       {},
       {IDC_WIFI_DHCP, IDC_WIFI_MANUAL, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_RESET},
       {IDC_WIFI_DHCP},
       {IDC_WIFI_DHCP}},
      {"hidden controls ignore clicks",
       {},
       {IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_RESET},
       {IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_RESET, IDC_WIFI_MANUAL},
       {IDC_WIFI_MANUAL},
       {IDC_WIFI_MANUAL}},
      {"statics and edits send no command", {}, {}, {IDC_WIFI_SSID_LABEL, IDC_WIFI_SSID}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialog for each case, so checks and recorded events do not carry over.
    RecordedDialog dialog(IDD_WIFI);
    ASSERT_NE(dialog.window, nullptr);
    // Disabling and hiding come before the clicks, since the cases test how such controls react.
    for (int id : c.disabled) ws::EnableItem(dialog.window, id, false);
    for (int id : c.hidden) ws::ShowItem(dialog.window, id, false);
    for (int id : c.clicks) ui::Click(dialog.window, id);
    std::vector<int> checked;
    for (int id : kToggles) {
      if (ui::Checked(dialog.window, id)) checked.push_back(id);
    }
    std::vector<int> expectedChecked = c.checked;
    // Both lists are sorted because the cases name the buttons in reading order while the loop
    // collects them in the order of kToggles.
    std::sort(expectedChecked.begin(), expectedChecked.end());
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, expectedChecked);
    // Compares the full list of events, so an unwanted command from a disabled, hidden or static
    // control fails the case too.
    EXPECT_EQ(dialog.recorder.Events(), Commands(c.commands));
  }
}

TEST(WindowContract, EnterAndEscape) {
  struct Case {
    const char* name;
    int templateId;
    int disabled;  // 0: none
    bool enter;
    std::vector<int> commands;
    bool closes;
  };
  // Escape sends IDCANCEL even when the cancel button is disabled, whereas Enter depends on the
  // default button being enabled. For a case that closes, the first command is also the dialog's
  // result.
  const Case cases[] = {
      {"Enter presses the default button", IDD_MAIN, 0, true, {IDC_START_UPDATE}, false},
      {"a disabled default button swallows Enter", IDD_MAIN, IDC_START_UPDATE, true, {}, false},
      {"Enter on a default button with id 1 is IDOK", IDD_WIFI, 0, true, {qrv::kIdOk}, true},
      {"Esc is IDCANCEL", IDD_MAIN, 0, false, {qrv::kIdCancel}, true},
      {"Esc works with the cancel button disabled", IDD_WIFI, IDC_WIFI_CANCEL, false, {qrv::kIdCancel}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedDialog dialog(c.templateId);
    ASSERT_NE(dialog.window, nullptr);
    if (c.disabled != 0) ws::EnableItem(dialog.window, c.disabled, false);
    if (c.enter) ui::PressEnter(dialog.window);
    if (!c.enter) ui::PressEscape(dialog.window);
    EXPECT_EQ(dialog.recorder.Events(), Commands(c.commands));
    // Closing may take a moment, so a case that should close gets up to five seconds. One that
    // should stay open is checked at once, with a timeout of 0.
    EXPECT_EQ(ui::WaitForClose(dialog.window, c.closes ? 5000 : 0), c.closes);
    if (c.closes) EXPECT_EQ(dialog.Result(), c.commands.front());
  }
}

TEST(WindowContract, PostedMessagesKeepTheirOrder) {
  RecordedDialog dialog(IDD_MAIN);
  WindowHandle window = dialog.window;
  ASSERT_NE(window, nullptr);
  // The two threads post 0 to 399 and 10000 to 10399. The ranges do not overlap, so a value alone
  // tells which thread sent it.
  constexpr int kPerThread = 400;
  auto poster = [window](int base) {
    for (int i = 0; i < kPerThread; ++i) ws::PostWindowMessage(window, kRecordedMessage, base + i, 0);
  };
  std::thread first(poster, 0);
  std::thread second(poster, 10000);
  // Both threads must be done before 99999 is posted, or their messages could land behind it.
  first.join();
  second.join();
  // A click from this thread comes after what this thread posted before it.
  ws::PostWindowMessage(window, kRecordedMessage, 99999, 0);
  ui::Click(window, IDC_START_UPDATE);
  const std::vector<std::string> events = dialog.recorder.Events();
  // 2 * 400 posted by the threads, plus 99999 and the click, make 802. The events are read
  // straight after Click, so the check also requires that everything queued before it has been
  // handled.
  ASSERT_EQ(events.size(), 2u * kPerThread + 2);
  EXPECT_EQ(events[events.size() - 2], "m99999");
  EXPECT_EQ(events.back(), "c" + std::to_string(IDC_START_UPDATE));
  // Each thread's messages arrive in the order it posted them.
  int nextFirst = 0;
  int nextSecond = 10000;
  // Leaves out the last two events, which were checked above. Written as i + 2 so that the
  // unsigned size is never reduced below zero.
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    const int value = std::stoi(events[i].substr(1));
    // A reference, so the increment below advances the counter of the thread that sent the value.
    // How the two threads interleave is left open.
    int& expected = value >= 10000 ? nextSecond : nextFirst;
    ASSERT_EQ(value, expected) << "at event " << i;
    ++expected;
  }
}

TEST(WindowContract, EndDialogFromAnotherThreadReturnsItsResult) {
  RecordedDialog dialog(IDD_WIFI);
  ASSERT_NE(dialog.window, nullptr);
  // 7 is neither IDOK nor IDCANCEL, so the value can only have come from this call.
  ws::EndDialog(dialog.window, 7);
  EXPECT_TRUE(ui::WaitForClose(dialog.window, 5000));
  EXPECT_EQ(dialog.Result(), 7);
}

TEST(WindowContract, UnknownTemplateCannotBeRun) {
  DialogRecorder recorder;
  // -1 is also what Win32's DialogBox returns on failure, and it differs from the button ids a
  // dialog normally ends with.
  EXPECT_EQ(ws::RunModalDialog(4242, &recorder, nullptr), -1);
}

}  // namespace
