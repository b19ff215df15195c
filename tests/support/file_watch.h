// Another program on the machine that reacts to a new file: once `path` exists, `action` runs
// on a thread of its own (at most once, watched for up to `timeoutMs`).
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace qrv::test {

class WhenFileAppears {
 public:
  WhenFileAppears(std::filesystem::path path, std::function<void()> action, int timeoutMs = 10000)
      : thread_([this, path = std::move(path), action = std::move(action), timeoutMs] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
          std::error_code ignored;
          while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            // A spin, not a sleep: the program under test gives the file only a short while.
            if (std::filesystem::exists(path, ignored)) {
              action();
              acted_ = true;
              return;
            }
            std::this_thread::yield();
          }
        }) {}
  ~WhenFileAppears() { Stop(); }
  WhenFileAppears(const WhenFileAppears&) = delete;
  WhenFileAppears& operator=(const WhenFileAppears&) = delete;

  // Ends the watch; true when the action ran.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return acted_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> acted_{false};
  std::thread thread_;  // last: it starts once the flags exist
};

}  // namespace qrv::test
