// The window system's contract, run through the test driver on both backends: under Wine it
// pins what real Win32 dialogs do, and on Linux the headless model must do the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"

namespace {

using qrv::WindowHandle;
namespace ws = qrv::ws;
namespace ui = qrv::ui;

// Past the dialog manager's own DM_ messages at the bottom of the user range.
constexpr unsigned kTestMessage = qrv::kWmUser + 0x100;

// Records commands ("c<id>") and test messages ("m<wParam>"); IDOK and IDCANCEL end the dialog
// with their own id.
class Recorder : public qrv::DialogHandler {
 public:
  void HandleCreate(WindowHandle window) override { window_ = window; }
  bool HandleInit() override { return true; }
  void HandleCommand(int id) override {
    Log("c" + std::to_string(id));
    if (id == qrv::kIdOk || id == qrv::kIdCancel) ws::EndDialog(window_, id);
  }
  bool HandleMessage(unsigned message, uintptr_t wParam, intptr_t, intptr_t* result) override {
    if (message != kTestMessage) return false;
    Log("m" + std::to_string(wParam));
    *result = 1;
    return true;
  }
  void HandlePaint(bool) override {}

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Log(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  WindowHandle window_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// One dialog on its own user-interface thread for the length of a case.
class OpenDialog {
 public:
  explicit OpenDialog(int templateId) {
    ws::InitCommonControls();
    result_ = std::async(std::launch::async,
                         [this, templateId] { return ws::RunModalDialog(templateId, &recorder, nullptr); });
    window = ui::WaitForDialog(templateId, 10000);
  }
  ~OpenDialog() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ws::EndDialog(window, -2);
      result_.wait();
    }
  }
  int Result() { return result_.get(); }

  Recorder recorder;
  WindowHandle window = nullptr;

 private:
  std::future<int> result_;
};

std::vector<std::string> Commands(const std::vector<int>& ids) {
  std::vector<std::string> events;
  for (int id : ids) events.push_back("c" + std::to_string(id));
  return events;
}

TEST(WindowContract, ClicksFollowButtonKinds) {
  struct Case {
    const char* name;
    std::vector<int> disabled;
    std::vector<int> hidden;
    std::vector<int> clicks;
    std::vector<int> checked;  // every check box and radio button of the Wi-Fi dialog that ends checked
    std::vector<int> commands;
  };
  const int kToggles[] = {IDC_WIFI_STANDALONE, IDC_WIFI_CLIENT, IDC_WIFI_OPEN,   IDC_WIFI_WPA,
                          IDC_WIFI_WPA2,       IDC_WIFI_DHCP,   IDC_WIFI_MANUAL, IDC_WIFI_SHOW_PASSWORD};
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
    OpenDialog dialog(IDD_WIFI);
    ASSERT_NE(dialog.window, nullptr);
    for (int id : c.disabled) ws::EnableItem(dialog.window, id, false);
    for (int id : c.hidden) ws::ShowItem(dialog.window, id, false);
    for (int id : c.clicks) ui::Click(dialog.window, id);
    std::vector<int> checked;
    for (int id : kToggles) {
      if (ui::Checked(dialog.window, id)) checked.push_back(id);
    }
    std::vector<int> expectedChecked = c.checked;
    std::sort(expectedChecked.begin(), expectedChecked.end());
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, expectedChecked);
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
  const Case cases[] = {
      {"Enter presses the default button", IDD_MAIN, 0, true, {IDC_START_UPDATE}, false},
      {"a disabled default button swallows Enter", IDD_MAIN, IDC_START_UPDATE, true, {}, false},
      {"Enter on a default button with id 1 is IDOK", IDD_WIFI, 0, true, {qrv::kIdOk}, true},
      {"Esc is IDCANCEL", IDD_MAIN, 0, false, {qrv::kIdCancel}, true},
      {"Esc works with the cancel button disabled", IDD_WIFI, IDC_WIFI_CANCEL, false, {qrv::kIdCancel}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDialog dialog(c.templateId);
    ASSERT_NE(dialog.window, nullptr);
    if (c.disabled != 0) ws::EnableItem(dialog.window, c.disabled, false);
    if (c.enter) ui::PressEnter(dialog.window);
    if (!c.enter) ui::PressEscape(dialog.window);
    EXPECT_EQ(dialog.recorder.Events(), Commands(c.commands));
    EXPECT_EQ(ui::WaitForClose(dialog.window, c.closes ? 5000 : 0), c.closes);
    if (c.closes) EXPECT_EQ(dialog.Result(), c.commands.front());
  }
}

TEST(WindowContract, PostedMessagesKeepTheirOrder) {
  OpenDialog dialog(IDD_MAIN);
  WindowHandle window = dialog.window;
  ASSERT_NE(window, nullptr);
  constexpr int kPerThread = 400;
  auto poster = [window](int base) {
    for (int i = 0; i < kPerThread; ++i) ws::PostWindowMessage(window, kTestMessage, base + i, 0);
  };
  std::thread first(poster, 0);
  std::thread second(poster, 10000);
  first.join();
  second.join();
  // A click from this thread comes after what this thread posted before it.
  ws::PostWindowMessage(window, kTestMessage, 99999, 0);
  ui::Click(window, IDC_START_UPDATE);
  const std::vector<std::string> events = dialog.recorder.Events();
  ASSERT_EQ(events.size(), 2u * kPerThread + 2);
  EXPECT_EQ(events[events.size() - 2], "m99999");
  EXPECT_EQ(events.back(), "c" + std::to_string(IDC_START_UPDATE));
  // Each thread's messages arrive in the order it posted them.
  int nextFirst = 0;
  int nextSecond = 10000;
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    const int value = std::stoi(events[i].substr(1));
    int& expected = value >= 10000 ? nextSecond : nextFirst;
    ASSERT_EQ(value, expected) << "at event " << i;
    ++expected;
  }
}

TEST(WindowContract, EndDialogFromAnotherThreadReturnsItsResult) {
  OpenDialog dialog(IDD_WIFI);
  ASSERT_NE(dialog.window, nullptr);
  ws::EndDialog(dialog.window, 7);
  EXPECT_TRUE(ui::WaitForClose(dialog.window, 5000));
  EXPECT_EQ(dialog.Result(), 7);
}

TEST(WindowContract, UnknownTemplateCannotBeRun) {
  Recorder recorder;
  EXPECT_EQ(ws::RunModalDialog(4242, &recorder, nullptr), -1);
}

}  // namespace
