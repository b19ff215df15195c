// Shared pieces of the shell tests: a dialog run on its own user-interface thread, a main
// window whose worker start the test controls, and scoped settings that restore themselves.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "platform/process.h"
#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "shell/brisk_dlg.h"

namespace qrv::shelltest {

// A message the probe dialogs take as "run this function here", on the dialog's own thread.
constexpr unsigned kRunOnUi = qrv::kWmUser + 100;

// Posts `action` to the dialog and returns once it has run there.
inline void RunOnUi(qrv::WindowHandle window, std::function<void()> action) {
  auto* owned = new std::function<void()>(std::move(action));
  if (!qrv::ws::PostWindowMessage(window, kRunOnUi, reinterpret_cast<uintptr_t>(owned), 0)) {
    delete owned;
    ADD_FAILURE() << "the dialog took no message";
    return;
  }
  qrv::ui::Sync(window);
}

// Posts `action` without waiting for it, for an action that opens a modal dialog.
inline void PostToUi(qrv::WindowHandle window, std::function<void()> action) {
  auto* owned = new std::function<void()>(std::move(action));
  if (!qrv::ws::PostWindowMessage(window, kRunOnUi, reinterpret_cast<uintptr_t>(owned), 0)) delete owned;
}

inline bool TakeRunOnUi(unsigned message, uintptr_t wParam) {
  if (message != kRunOnUi) return false;
  std::unique_ptr<std::function<void()>> action(reinterpret_cast<std::function<void()>*>(wParam));
  (*action)();
  return true;
}

// A bare dialog on the main window's template, for what needs a window but not CBriskDlg.
class BareMainDialog : public qrv::CDialog {
 public:
  BareMainDialog() : qrv::CDialog(102) {}

 protected:
  bool OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t, intptr_t* result) override {
    *result = 0;
    return TakeRunOnUi(message, wParam);
  }
};

// The main window with its worker start under the test's control: a started "worker" is only
// recorded (the test plays the worker and owns the job), or the start fails on request.
class ProbeBriskDlg : public CBriskDlg {
 public:
  struct Start {
    WorkerProc proc = nullptr;
    std::unique_ptr<WorkerJob> job;
  };

  void FailStarts(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failStarts_ = fail;
  }
  std::vector<Start> TakeStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(starts_);
  }
  // Every refresh of the controls takes a few milliseconds, as a long status box does on some
  // systems, so the window batches the refreshes that follow.
  void SlowControls(bool slow) {
    std::lock_guard<std::mutex> lock(mutex_);
    slowControls_ = slow;
  }
  // The status box's text as each restart pause began.
  std::vector<std::wstring> StatusAtPauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusAtPauses_;
  }

 protected:
  bool BeginWorker(WorkerProc proc, std::unique_ptr<WorkerJob> job) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failStarts_) return false;
    starts_.push_back(Start{proc, std::move(job)});
    return true;
  }
  bool OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override {
    if (TakeRunOnUi(message, wParam)) return true;
    return CBriskDlg::OnWindowMessage(message, wParam, lParam, result);
  }
  void DoDataExchange(qrv::CDataExchange* dx) override {
    CBriskDlg::DoDataExchange(dx);
    bool slow = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slow = slowControls_;
    }
    if (slow && !dx->Saving()) qrv::proc::SleepMs(5);
  }
  void PauseBeforeRestart() override {
    const std::wstring shown = qrv::ws::GetItemText(GetSafeHwnd(), IDC_STATUS);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statusAtPauses_.push_back(shown);
    }
    CBriskDlg::PauseBeforeRestart();
  }

 private:
  std::mutex mutex_;
  bool failStarts_ = false;
  bool slowControls_ = false;
  std::vector<std::wstring> statusAtPauses_;
  std::vector<Start> starts_;
};

// Runs dialog.DoModal() on a thread of its own for the life of this object; closes it at the end.
class ModalRun {
 public:
  ModalRun(qrv::CDialog& dialog, int templateId) : thread_([this, &dialog] { result_ = dialog.DoModal(); }) {
    window_ = qrv::ui::WaitForDialog(templateId);
  }
  ~ModalRun() {
    if (window_ != nullptr && !closed_) {
      // A main window in its worker-running state refuses Esc until the worker has finished.
      qrv::ws::PostWindowMessage(window_, WM_JOB_FINISHED, 0, 0);
      qrv::ui::PressEscape(window_);
      qrv::ui::WaitForClose(window_);
    }
    if (thread_.joinable()) thread_.join();
  }
  ModalRun(const ModalRun&) = delete;
  ModalRun& operator=(const ModalRun&) = delete;

  qrv::WindowHandle Window() const { return window_; }
  // True once the dialog has ended within `timeoutMs`.
  bool WaitClosed(int timeoutMs = 10000) {
    if (!closed_) closed_ = qrv::ui::WaitForClose(window_, timeoutMs);
    return closed_;
  }
  // DoModal's result; only after WaitClosed gave true.
  int Result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  qrv::WindowHandle window_ = nullptr;
  bool closed_ = false;
  int result_ = -2;
  std::thread thread_;  // last: it starts once the members it writes exist
};

// Runs `body` on a thread of its own, as a worker does, and waits for it.
inline void RunAsWorker(const std::function<void()>& body) {
  std::thread worker(body);
  worker.join();
}

class ScopedLanguage {
 public:
  explicit ScopedLanguage(uint16_t language) : saved_(g_texts) { ChooseTextTable(language); }
  ~ScopedLanguage() { g_texts = saved_; }

 private:
  const TextEntry* saved_;
};

class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(std::vector<std::wstring> words) : saved_(qrv::proc::CommandLineWords()) {
    qrv::proc::SetCommandLineWords(std::move(words));
  }
  ~ScopedCommandLine() { qrv::proc::SetCommandLineWords(saved_); }

 private:
  std::vector<std::wstring> saved_;
};

// Answers every message box with OK and keeps its text.
class MessageBoxRecorder {
 public:
  MessageBoxRecorder() {
    qrv::ws::SetMessageBoxHook([this](const std::wstring& text, unsigned) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
      return qrv::kIdOk;
    });
  }
  ~MessageBoxRecorder() { qrv::ws::SetMessageBoxHook(nullptr); }
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> texts_;
};

}  // namespace qrv::shelltest
