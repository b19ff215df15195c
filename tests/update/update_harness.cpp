#include "update/update_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/status_channel.h"
#include "platform/digest.h"
#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "shell/brisk_dlg.h"
#include "transport/server.h"
#include "platform/text.h"
#include "update/partial_file.h"
#include "update/resume_store.h"

namespace qrv::test {

std::string Md5Bytes(const std::string& bytes) {
  Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  const auto digest = md5.Final();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Fields sit at fixed offsets: name 0 to 247, size 248 to 251, stamp 252 to 266, check byte 267,
// digest 268 to 283. The zero fill pads short values, and longer ones are cut so they cannot run
// into the next field; a name of 248 bytes has no zero after it.
std::string RecordBytes(const std::string& name, uint32_t size, const std::string& stamp, uint8_t manifestCheck,
                        const std::string& digest, bool bigEndian) {
  std::string record(284, '\0');
  std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 248));
  for (int i = 0; i < 4; ++i) {
    // For size 0x01020304 the first byte is 01 with shift 24 (big-endian) and 04 with shift 0
    // (little-endian).
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    record[248 + i] = static_cast<char>(size >> shift);
  }
  std::memcpy(record.data() + 252, stamp.data(), std::min<size_t>(stamp.size(), 15));
  record[267] = static_cast<char>(manifestCheck);
  std::memcpy(record.data() + 268, digest.data(), std::min<size_t>(digest.size(), 16));
  return record;
}

std::string RecordBytes(const ServedFile& file, bool bigEndian) {
  return RecordBytes(file.name, static_cast<uint32_t>(file.content.size()), file.stamp, file.manifestCheck,
                     Md5Bytes(file.content), bigEndian);
}

// Four header bytes come before the records: the letter L, a zero and the count, high byte first.
// 300 files give 0x01 0x2C and 4 + 300 * 284 = 85204 bytes in all.
std::string ListAnswerFor(const std::vector<ServedFile>& files) {
  std::string answer = "L";
  answer += '\0';
  answer += static_cast<char>(files.size() >> 8);
  answer += static_cast<char>(files.size() & 0xFF);
  for (const auto& file : files) answer += RecordBytes(file, true);
  return answer;
}

std::string ManifestFor(const std::vector<ServedFile>& files) {
  std::string manifest;
  for (const auto& file : files) manifest += RecordBytes(file, false);
  return manifest;
}

FakeUpdateServer::FakeUpdateServer() {
  server_.Handle("/script/update.php", [this](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply{200, listAnswer_};
    if (!listCookie_.empty()) reply.headers.emplace_back("Set-Cookie", listCookie_ + "; Path=/");
    if (!features_.empty()) reply.headers.emplace_back("X-Qrv-Features", features_);
    return reply;
  });
  server_.Handle("/script/get.php", [this](const RecordedRequest& request) {
    const int index = std::stoi(request.Field("f"));
    std::function<void(int)> hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold = hold_;
    }
    if (hold) hold(index);
    std::lock_guard<std::mutex> lock(mutex_);
    if (index == -1) return Reply{200, ""};
    for (const auto& [replyIndex, body] : fileReplies_) {
      if (replyIndex == index) return Reply{200, body};
    }
    if (index < 0 || static_cast<size_t>(index) >= files_.size()) return Reply{404, "no such file"};
    return Reply{200, "BF" + files_[index].content};
  });
  server_.Answer("/script/logsetdir.php", Reply{200, "OK"});
  server_.Answer("/script/logupload.php", Reply{200, "OK"});
}

// Overwrites the list answer too, so a SetListAnswer meant to last has to come after it. Replies
// set per index stay.
void FakeUpdateServer::Serve(const std::vector<ServedFile>& files) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_ = files;
  listAnswer_ = ListAnswerFor(files);
}

void FakeUpdateServer::SetListAnswer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  listAnswer_ = bytes;
}

void FakeUpdateServer::SetFileReply(int index, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileReplies_.emplace_back(index, body);
}

void FakeUpdateServer::HoldFileAnswers(std::function<void(int index)> hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = std::move(hold);
}

void FakeUpdateServer::SetListCookie(const std::string& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  listCookie_ = cookie;
}

void FakeUpdateServer::OfferFeatures(const std::string& tokens) {
  std::lock_guard<std::mutex> lock(mutex_);
  features_ = tokens;
}

// Sorts each stretch between closing requests by number: 2, 0, 10, -1, 4, 3 becomes 0, 2, 10, -1,
// 3, 4. Comparing as text would put 10 before 2.
std::vector<std::string> FakeUpdateServer::FileRequests() const {
  std::vector<std::string> indices;
  size_t runStart = 0;
  const auto sortRun = [&indices, &runStart] {
    std::sort(indices.begin() + static_cast<std::ptrdiff_t>(runStart), indices.end(),
              [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  };
  for (const auto& request : server_.Requests()) {
    if (request.path != "/script/get.php") continue;
    const std::string index = request.Field("f");
    if (index == "-1") {
      sortRun();
      indices.push_back(index);
      runStart = indices.size();
      continue;
    }
    indices.push_back(index);
  }
  sortRun();
  return indices;
}

// With failing 2 and count 5, the list 0, 1, 2, 3, -1, 4 passes. A failed ASSERT leaves just this
// function, and the calling test goes on.
void ExpectRequestsUpTo(const std::vector<std::string>& requests, int failing, int count, const std::string& label) {
  const auto closing = std::find(requests.begin(), requests.end(), "-1");
  ASSERT_TRUE(closing != requests.end()) << label << ": no closing request";
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "-1"), 1) << label;
  ASSERT_GE(closing - requests.begin(), failing + 1) << label;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests.begin() + i == closing) continue;
    if (i <= static_cast<size_t>(failing)) {
      EXPECT_EQ(requests[i], std::to_string(i)) << label;
      continue;
    }
    // A request sent ahead and given up may reach the server's handler after the closing one,
    // which came on another connection; only those may follow it.
    const int index = std::stoi(requests[i]);
    EXPECT_TRUE(index > failing && index < count) << label << ": " << index;
  }
}

void ExpectNoTemporaries(const TempCard& card, const std::string& label) {
  EXPECT_FALSE(card.Exists(WideToUtf8(PartialFile::kTemporaryName))) << label;
  for (size_t slot = 0; slot < ResumeStore::kSlots; ++slot) {
    EXPECT_FALSE(card.Exists(WideToUtf8(ResumeStore::ContentName(slot)))) << label << " " << slot;
    EXPECT_FALSE(card.Exists(WideToUtf8(ResumeStore::OwnerName(slot)))) << label << " " << slot;
  }
}

namespace {

// The real main dialog, with WM_JOB_RESTART recorded (and, unless asked, not acted on).
class RecordingDlg : public CBriskDlg {
 public:
  explicit RecordingDlg(bool actOnRestart) : actOnRestart_(actOnRestart) {}

  std::vector<uintptr_t> Restarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
  }

 protected:
  bool OnWindowMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override {
    if (message == WM_JOB_RESTART) {
      {
        // Released before the base class handles the message, because a restart message nested in
        // that handling would lock the mutex again on the same thread.
        std::lock_guard<std::mutex> lock(mutex_);
        restarts_.push_back(wParam);
      }
      // A wParam of 0 reaches the dialog whatever the option says; other values do so only with
      // actOnRestart, and are otherwise reported as handled.
      if (wParam != 0 && !actOnRestart_) {
        *result = 0;
        return true;
      }
    }
    return CBriskDlg::OnWindowMessage(message, wParam, lParam, result);
  }

 private:
  bool actOnRestart_;
  std::mutex mutex_;
  std::vector<uintptr_t> restarts_;
};

bool WaitUntilEnabled(WindowHandle window, int id, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (ui::Enabled(window, id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::vector<std::wstring> RunOutcome::BoxTexts() const {
  std::vector<std::wstring> texts;
  for (const Box& box : boxes) texts.push_back(box.text);
  return texts;
}

RunOutcome RunUpdateThroughDialog(const RunOptions& options) {
  SetServerBaseUrlForTesting(options.baseUrl);
  {
    std::ofstream pass("pass.ini", std::ios::binary);
    pass << options.passIni;
  }
  RunOutcome outcome;
  std::mutex boxesMutex;
  ws::SetMessageBoxHook([&](const std::wstring& text, unsigned flags) {
    std::lock_guard<std::mutex> lock(boxesMutex);
    outcome.boxes.push_back(Box{text, flags});
    return kIdOk;
  });

  RecordingDlg dialog(options.actOnRestart);
  dialog.m_bBatch = options.batch;
  dialog.m_bAutoStart = options.batch;
  std::thread uiThread([&dialog] { dialog.DoModal(); });
  const WindowHandle window = ui::WaitForDialog(IDD_MAIN);
  EXPECT_NE(window, nullptr);
  if (window != nullptr && options.batch) {
    outcome.closedByItself = ui::WaitForClose(window, options.runLimitMs);
    outcome.status = dialog.channel().Log();
  }
  if (window != nullptr && !options.batch) {
    ui::Click(window, IDC_START_UPDATE);
    EXPECT_TRUE(WaitUntilEnabled(window, IDC_START_UPDATE, options.runLimitMs)) << "the run did not end";
    outcome.status = ui::Text(window, IDC_STATUS);
    ui::PressEscape(window);
    EXPECT_TRUE(ui::WaitForClose(window, 10000));
  }
  uiThread.join();
  ws::SetMessageBoxHook(nullptr);
  outcome.restarts = dialog.Restarts();
  outcome.runStatus = dialog.LastRunStatus();
  return outcome;
}

RunOutcome RunBatchUpdate(const std::wstring& baseUrl) {
  RunOptions options;
  options.batch = true;
  options.baseUrl = baseUrl;
  return RunUpdateThroughDialog(options);
}

}  // namespace qrv::test
