// One manual download against a loopback server: a stand-in main window that takes the status
// channel's handshakes on its own user-interface thread, captured message boxes and a scripted
// Save As answer. The worker runs on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status_channel.h"
#include "core/texts.h"
#include "platform/dialog_framework.h"
#include "platform/ui_driver.h"
#include "resources/resource.h"
#include "services/manual_download.h"
#include "support/loopback_server.h"
#include "support/temp_card.h"
#include "transport/server.h"

namespace qrv::test {

// Takes each status post as the main window does: copies the shared strings, lowers the flag.
class StatusWindow : public CDialog {
 public:
  StatusWindow() : CDialog(IDD_MAIN) {}
  std::vector<std::wstring> Labels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return labels_;
  }
  int Finished() const { return finished_.load(); }
  StatusChannel channel;

 protected:
  bool OnInitDialog() override {
    ws::ShowItem(GetSafeHwnd(), IDC_PROGRESS_TOTAL, false);
    ws::ShowItem(GetSafeHwnd(), IDC_STEP_LABEL, false);
    return true;
  }
  bool OnWindowMessage(unsigned message, uintptr_t, intptr_t, intptr_t* result) override {
    *result = 0;
    if (message == WM_JOB_FINISHED) {
      ++finished_;
      return true;
    }
    if (message != WM_JOB_STATUS) return false;
    channel.ReadTexts([this](const std::wstring&, uint64_t, const std::wstring& stepLabel) {
      std::lock_guard<std::mutex> lock(mutex_);
      labels_.push_back(stepLabel);
    });
    channel.ReleaseStatus();
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> labels_;
  std::atomic<int> finished_{0};
};

class ManualRun {
 public:
  ManualRun() : previousBase_(ServerBaseUrl()), previousTexts_(g_texts) {
    g_texts = kEnglishTexts;
    SetServerBaseUrlForTesting(server.BaseUrlW());
    ws::SetMessageBoxHook([this](const std::wstring& text, unsigned) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(text);
      return kIdOk;
    });
    ws::SetSaveAsHook([this](const std::wstring& initialName, const std::wstring& defaultExtension,
                             std::wstring* fullPath, std::wstring* fileName) {
      std::lock_guard<std::mutex> lock(mutex_);
      proposals_.push_back(initialName);
      extensions_.push_back(defaultExtension);
      if (!saveAs) return false;
      *fullPath = savePath;
      *fileName = saveName;
      return true;
    });
    window_.channel.ResetLog(L"before");
    window_.channel.SetStepLabel(L"Files");
    ui_ = std::thread([this] { window_.DoModal(); });
    handle_ = ui::WaitForDialog(IDD_MAIN);
  }
  ~ManualRun() {
    if (handle_ != nullptr) ui::PressEscape(handle_);
    ui_.join();
    ws::SetMessageBoxHook(nullptr);
    ws::SetSaveAsHook(nullptr);
    SetServerBaseUrlForTesting(previousBase_);
    g_texts = previousTexts_;
  }
  ManualRun(const ManualRun&) = delete;
  ManualRun& operator=(const ManualRun&) = delete;

  // Runs the worker's entry routine to its end, then lets the window take what it posted.
  void Download(const std::wstring& serial, const std::wstring& password) {
    ASSERT_NE(handle_, nullptr);
    auto job = std::make_unique<WorkerJob>();
    job->owner = handle_;
    job->status = &window_.channel;
    job->serial = serial;
    job->password = password;
    EXPECT_EQ(ManualThreadProc(std::move(job)), 0u);
    ui::Sync(handle_);
    EXPECT_EQ(window_.Finished(), 1);
  }
  std::wstring StatusLog() const { return window_.channel.Log(); }
  StatusChannel& Channel() { return window_.channel; }
  std::vector<std::wstring> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::wstring> Proposals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proposals_;
  }
  // The default extension each Save As dialog was given.
  std::vector<std::wstring> Extensions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return extensions_;
  }
  std::vector<std::wstring> Labels() { return window_.Labels(); }
  WindowHandle window() const { return handle_; }
  // Requests the server saw on `path`.
  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const RecordedRequest& r : server.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  TempCard card;
  LoopbackServer server;
  bool saveAs = true;
  std::wstring savePath;
  std::wstring saveName;

 private:
  std::wstring previousBase_;
  const TextEntry* previousTexts_;
  std::mutex mutex_;
  std::vector<std::wstring> messages_;
  std::vector<std::wstring> proposals_;
  std::vector<std::wstring> extensions_;
  StatusWindow window_;
  std::thread ui_;
  WindowHandle handle_ = nullptr;
};

}  // namespace qrv::test
