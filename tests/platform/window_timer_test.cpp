// One-shot timers of the window system, on both backends: each fires once on the dialog's
// thread, a restart moves it, a stop forgets it, and a test's Sync fires what is started.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "shell/shell_fixture.h"

namespace qrv::test {

namespace {

class TimerDialog : public qrv::CDialog {
 public:
  TimerDialog() : qrv::CDialog(IDD_MAIN) {}
  std::vector<uintptr_t> Fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 protected:
  bool OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t, intptr_t* result) override {
    *result = 0;
    if (message == qrv::kWmTimer) {
      std::lock_guard<std::mutex> lock(mutex_);
      fired_.push_back(wParam);
      return true;
    }
    return shelltest::TakeRunOnUi(message, wParam);
  }

 private:
  std::mutex mutex_;
  std::vector<uintptr_t> fired_;
};

// Waits up to `limit` for `count` firings; returns what fired.
std::vector<uintptr_t> WaitForFirings(TimerDialog& dialog, size_t count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (dialog.Fired().size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return dialog.Fired();
}

TEST(WindowTimer, FiresOnceRestartsAndStops) {
  TimerDialog dialog;
  shelltest::ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  // 7 starts twice and fires once; 8 is stopped before its time; 9 fires on its own.
  shelltest::PostToUi(window, [&] {
    ws::StartTimer(window, 7, 30);
    ws::StartTimer(window, 8, 40);
    ws::StartTimer(window, 9, 20);
    ws::StartTimer(window, 7, 60);
    ws::StopTimer(window, 8);
  });
  EXPECT_EQ((std::vector<uintptr_t>{9, 7}), WaitForFirings(dialog, 2, std::chrono::seconds(5)));
  // Time for a forgotten or second firing to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ((std::vector<uintptr_t>{9, 7}), dialog.Fired());
}

TEST(WindowTimer, SyncFiresStartedTimersAtOnce) {
  TimerDialog dialog;
  shelltest::ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  shelltest::PostToUi(window, [&] { ws::StartTimer(window, 3, 60000); });
  ui::Sync(window);
  EXPECT_EQ(std::vector<uintptr_t>{3}, dialog.Fired());
  ui::Sync(window);
  EXPECT_EQ(std::vector<uintptr_t>{3}, dialog.Fired()) << "a fired timer is gone";
}

}  // namespace

}  // namespace qrv::test
