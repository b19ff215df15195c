/*
 * Logs what a dialog receives and runs such a dialog on a separate thread, so that the test's own
 * thread is free to drive it. The dialog's thread appends events while the test copies them out,
 * both under the recorder's mutex. RunningDialog starts the modal loop, waits for its window to
 * appear, and on destruction ends a dialog that is still running before it lets go of the handler.
 */
#include "support/recording_dialog.h"

#include <chrono>

#include "platform/ui_driver.h"

namespace qrv::test {

void DialogRecorder::HandleCommand(int id) {
  Log("c" + std::to_string(id));
  if (id == nestedCommand_ && nested_ != nullptr) ws::RunModalDialog(nestedTemplate_, nested_, nullptr);
  if (id == kIdOk || id == kIdCancel) ws::EndDialog(window_, id);
}

bool DialogRecorder::HandleMessage(unsigned message, uintptr_t wParam, intptr_t, intptr_t* result) {
  if (message != kRecordedMessage) return false;
  Log("m" + std::to_string(wParam));
  *result = 1;
  return true;
}

std::vector<std::string> DialogRecorder::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void DialogRecorder::OpenOnCommand(int id, int templateId, DialogHandler* nested) {
  nestedCommand_ = id;
  nestedTemplate_ = templateId;
  nested_ = nested;
}

void DialogRecorder::Log(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

std::vector<std::string> Commands(const std::vector<int>& ids) {
  std::vector<std::string> events;
  for (int id : ids) events.push_back("c" + std::to_string(id));
  return events;
}

RunningDialog::RunningDialog(int templateId, DialogHandler* handler) {
  ws::InitCommonControls();
  result_ = std::async(std::launch::async,
                       [templateId, handler] { return ws::RunModalDialog(templateId, handler, nullptr); });
  window_ = ui::WaitForDialog(templateId, 10000);
}

RunningDialog::~RunningDialog() {
  // valid() is false once Result() has taken the value, and waiting on such a future is undefined,
  // so it is tested first.
  if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ws::EndDialog(window_, -2);
    result_.wait();
  }
}

}  // namespace qrv::test
