// posix backend only: the headless window system's shared model, for its three parts: the
// control model and dialog rules (window_model.cpp), the message queue, timers and modal loop
// (window_loop.cpp); the console side of message boxes and Save As lives in console_boxes.cpp.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog_template.h"
#include "platform/posix/headless.h"
#include "platform/window.h"

namespace qrv {

namespace headless_model {

struct Control {
  int id = 0;
  ControlKind kind = ControlKind::kStatic;
  unsigned style = 0;
  std::wstring text;
  int units = 0;  // the text's length in UTF-16 units, kept so the caret never rescans a long log
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  int low = 0;
  int high = 100;
  int pos = 0;
  int selStart = 0;
  int selEnd = 0;
  wchar_t passwordChar = 0;
  bool modified = false;  // the user changed the text since the program last set it
};

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

enum class ItemKind { kMessage, kClick, kKey, kType, kPaint, kInvoke };

struct Item {
  ItemKind kind = ItemKind::kMessage;
  NativeWindow* window = nullptr;
  unsigned message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  int id = 0;
  headless::Key key = headless::Key::kEnter;
  std::wstring text;
  std::function<void()> action;
  std::shared_ptr<Pending> pending;
};

// One per user-interface thread: every dialog of the thread shares it.
struct UiQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> items;
  // Invocations being run; a nested modal loop releases their waiters.
  std::vector<std::shared_ptr<Pending>> running;
  struct Timer {
    NativeWindow* window;
    uintptr_t id;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Timer> timers;
};

}  // namespace headless_model

struct NativeWindow {
  int templateId = 0;
  const DialogTemplate* layout = nullptr;
  DialogHandler* handler = nullptr;
  std::shared_ptr<headless_model::UiQueue> queue;
  std::thread::id uiThread;
  NativeWindow* owner = nullptr;

  // Guarded by g_modelMutex.
  std::wstring title;
  std::vector<headless_model::Control> controls;
  int focusId = 0;
  int inputBlocked = 0;  // a modal dialog it owns is running
  bool minimized = false;
  headless::PaintRecord paint;

  // Written under queue->mutex.
  std::atomic<bool> ready{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> closed{false};
  int result = 0;
  bool paintPending = false;
};

namespace headless_model {

extern std::mutex g_modelMutex;  // every window's model and the registry
// Windows are never freed, so a handle kept by a late worker or a test stays safe to use.
extern std::vector<std::unique_ptr<NativeWindow>> g_windows;

// window_model.cpp
Control* FindControl(NativeWindow* window, int id);
NativeWindow* CreateModel(int templateId, const DialogTemplate* layout, DialogHandler* handler);
void SetFocusToFirstTabStop(NativeWindow* window);
// A modal dialog owned by `window` starts (+1) or ends (-1): input waits meanwhile.
void SetBlocked(NativeWindow* window, int delta);

// window_loop.cpp
void RequestPaint(NativeWindow* window);
// The calling thread's queue, made on its first dialog.
std::shared_ptr<UiQueue> ThreadQueue();

}  // namespace headless_model

}  // namespace qrv
