// A dialog handler that records what reaches it, and a dialog run on its own user-interface
// thread, for the window system's tests on either backend.
#pragma once
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qrv::test {

// Past the dialog manager's own DM_ messages at the bottom of the user range.
constexpr unsigned kRecordedMessage = kWmUser + 0x100;

// Records commands ("c<id>") and kRecordedMessage ("m<wParam>"); IDOK and IDCANCEL end the
// dialog with their own id.
class DialogRecorder : public DialogHandler {
 public:
  void HandleCreate(WindowHandle window) override { window_ = window; }
  bool HandleInit() override { return true; }
  void HandleCommand(int id) override;
  bool HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override;
  void HandlePaint(bool) override {}

  std::vector<std::string> Events();
  // Command `id` runs dialog `templateId` with `nested` as its handler, modal over this one.
  void OpenOnCommand(int id, int templateId, DialogHandler* nested);

 private:
  void Log(const std::string& event);

  WindowHandle window_ = nullptr;
  int nestedCommand_ = 0;
  int nestedTemplate_ = 0;
  DialogHandler* nested_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The events DialogRecorder logs for these commands.
std::vector<std::string> Commands(const std::vector<int>& ids);

// One modal dialog on its own user-interface thread; one still open at the end is ended with -2.
class RunningDialog {
 public:
  RunningDialog(int templateId, DialogHandler* handler);
  ~RunningDialog();
  RunningDialog(const RunningDialog&) = delete;
  RunningDialog& operator=(const RunningDialog&) = delete;

  // Null when the dialog did not appear.
  WindowHandle Window() const { return window_; }
  // Waits for the dialog to end; once only.
  int Result() { return result_.get(); }

 private:
  std::future<int> result_;
  WindowHandle window_ = nullptr;
};

// A DialogRecorder's dialog for the length of a test.
struct RecordedDialog {
  explicit RecordedDialog(int templateId) : run(templateId, &recorder), window(run.Window()) {}
  int Result() { return run.Result(); }

  DialogRecorder recorder;
  RunningDialog run;
  WindowHandle window;
};

}  // namespace qrv::test
