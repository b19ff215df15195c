// posix backend: the headless window system. Each dialog is an in-memory model of its template's
// controls; a modal loop pumps a first-in first-out queue shared by the dialogs of one thread,
// as Windows pumps one message queue per thread. Message boxes go to the console.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/posix/console.h"
#include "platform/posix/headless.h"
#include "platform/text.h"
#include "platform/window.h"
#include "resources/dialog_templates.h"

namespace qrv {

namespace {

constexpr wchar_t kDefaultPasswordChar = L'\u25CF';
// Dialog units to pixels for an 8 point "MS Shell Dlg" at 96 DPI.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int kIconSize = 32;

// One control of a dialog. CreateModel fills in id, kind and style; the rest starts from these
// defaults and is read and written under g_modelMutex.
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
  // Selection ends are offsets in UTF-16 units, like `units`, not indexes into `text`: with a
  // 32-bit wchar_t an emoji is one element of the string but two units. Equal values mean a bare
  // caret.
  int selStart = 0;
  int selEnd = 0;
  wchar_t passwordChar = 0;
  bool modified = false;  // the user changed the text since the program last set it
};

// A one-shot latch between a thread that waits in InvokeOnUiThread and the loop that runs its
// action. It is held by shared_ptr because the waiter can be released, and gone, while the action
// is still running.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  // Calling this twice is harmless, and it happens: once when a nested dialog opens, and again
  // when the action returns.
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

enum class ItemKind { kMessage, kClick, kKey, kPaint, kInvoke };

// One queued piece of work. `kind` decides which fields count: message and its parameters for
// kMessage, id for kClick, key for kKey, action and pending for kInvoke; kPaint needs just the
// window.
struct Item {
  ItemKind kind = ItemKind::kMessage;
  NativeWindow* window = nullptr;
  unsigned message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  int id = 0;
  headless::Key key = headless::Key::kEnter;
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
  // A timer fires once: it leaves the list before its handler is called, so a handler that wants
  // another tick has to start it again.
  struct Timer {
    NativeWindow* window;
    uintptr_t id;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Timer> timers;
};

}  // namespace

// A dialog moves through three flags in order: `ready` once its handler has initialised it,
// `ended` when EndDialog was called, `closed` when its loop has returned. Between the last two,
// items can still be queued, but messages, paints and input no longer reach the handler.
struct NativeWindow {
  int templateId = 0;
  const DialogTemplate* layout = nullptr;
  DialogHandler* handler = nullptr;
  // Shared ownership keeps the queue and its mutex alive after the dialog's thread has exited,
  // since the window itself stays registered and can still be used from other threads.
  std::shared_ptr<UiQueue> queue;
  std::thread::id uiThread;
  NativeWindow* owner = nullptr;

  // Guarded by g_modelMutex.
  std::wstring title;
  std::vector<Control> controls;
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

namespace {

// This mutex and a queue's mutex are taken one after the other, not nested. Neither may be held
// while a handler, hook or observer runs, because those can call back into functions that lock
// them again.
std::mutex g_modelMutex;  // every window's model and the registry
// Windows are never freed, so a handle kept by a late worker or a test stays safe to use.
std::vector<std::unique_ptr<NativeWindow>> g_windows;

// Pairs with g_lifeCv to announce that a dialog became ready or closed. The flags themselves are
// written under the queue's mutex.
std::mutex g_lifeMutex;
std::condition_variable g_lifeCv;

std::mutex g_hookMutex;
ws::MessageBoxHook g_messageBoxHook;
ws::SaveAsHook g_saveAsHook;
headless::TextObserver g_textObserver;
headless::IdleObserver g_idleObserver;
headless::LineReader g_lineReader;

// Made by the thread's first dialog and kept for its later ones, so nested dialogs share one
// queue.
thread_local std::shared_ptr<UiQueue> t_queue;
thread_local std::vector<NativeWindow*> t_running;  // this thread's modal dialogs, innermost last

// Copies a hook under the lock so that the caller can run it unlocked. A hook may therefore block,
// or replace itself, without stalling other threads.
template <typename T>
T CopyHook(const T& hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return hook;
}

// The caller holds g_modelMutex for as long as it uses the pointer. A null window gives null,
// which lets most callers skip their own check. With duplicate ids the first control wins.
Control* FindControl(NativeWindow* window, int id) {
  if (window == nullptr) return nullptr;
  for (Control& control : window->controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

int TextLength(const std::wstring& text) { return static_cast<int>(Utf16Length(text)); }

// Text and `units` have to change together, because caret positions are taken from `units` without
// counting again.
void AssignText(Control* control, const std::wstring& text) {
  control->text = text;
  control->units = TextLength(text);
}

// Call this after releasing g_modelMutex, so that an observer can read the window's text from
// inside the call.
void NotifyText(NativeWindow* window, int id, const std::wstring& text, bool appended) {
  const headless::TextObserver observer = CopyHook(g_textObserver);
  if (observer) observer(window, id, text, appended);
}

// `closed` is tested under the same lock under which DrainClosedWindow sets it, so nothing can
// slip into the queue after the drain and stay there unserved.
bool EnqueueIfOpen(NativeWindow* window, Item item) {
  if (window == nullptr) return false;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->closed) return false;
  window->queue->items.push_back(std::move(item));
  window->queue->cv.notify_all();
  return true;
}

// Several requests collapse into one queued paint until Dispatch takes it. The window must not be
// null.
void RequestPaint(NativeWindow* window) {
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->closed || window->paintPending) return;
  window->paintPending = true;
  Item item;
  item.kind = ItemKind::kPaint;
  item.window = window;
  window->queue->items.push_back(std::move(item));
  window->queue->cv.notify_all();
}

// Input reaches a dialog only while it runs and no dialog it owns is in front of it.
bool AcceptsInput(NativeWindow* window) { return window->ready && !window->ended && window->inputBlocked == 0; }

// The kinds that report a command when clicked; a click on any other control ends in DoClick
// without reaching the handler.
bool IsButton(ControlKind kind) {
  return kind == ControlKind::kPushButton || kind == ControlKind::kDefPushButton ||
         kind == ControlKind::kAutoCheckBox || kind == ControlKind::kAutoRadioButton;
}

// An auto radio button's group runs from the nearest control with the group style at or before
// it to the next control with that style.
void CheckRadioInGroup(NativeWindow* window, size_t index) {
  std::vector<Control>& controls = window->controls;
  // The caller holds g_modelMutex. Example: with the group style on controls 0 and 3 and a click
  // on 2, the walk goes back from 2 to 0, then radio buttons 0 to 2 are updated and the loop stops
  // at 3. If no control has the style, the group starts at 0.
  size_t first = index;
  while (first > 0 && (controls[first].style & kStyleGroup) == 0) --first;
  for (size_t i = first; i < controls.size(); ++i) {
    // The test `i > first` keeps the group style of the starting control from ending its own
    // group.
    if (i > first && (controls[i].style & kStyleGroup) != 0) break;
    if (controls[i].kind == ControlKind::kAutoRadioButton) controls[i].checked = i == index;
  }
}

// Runs one item on the dialog's thread, with no lock held while a handler or action is called,
// since either may open a nested dialog and pump this same queue again.
void Dispatch(Item& item) {
  NativeWindow* window = item.window;
  switch (item.kind) {
    case ItemKind::kInvoke: {
      std::shared_ptr<UiQueue> queue = window->queue;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Listed while the action runs, so that a dialog opened by the action can release the
        // waiting caller. Without this the caller would stay blocked until the nested dialog
        // closed.
        queue->running.push_back(item.pending);
      }
      item.action();
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        auto& running = queue->running;
        running.erase(std::remove(running.begin(), running.end(), item.pending), running.end());
      }
      item.pending->Finish();
      return;
    }
    case ItemKind::kMessage: {
      // Messages left over after EndDialog are dropped. Invocations above have no such test,
      // because a caller is waiting for each of them.
      if (window->ended) return;
      intptr_t result = 0;
      window->handler->HandleMessage(item.message, item.wParam, item.lParam, &result);
      return;
    }
    case ItemKind::kClick:
      headless::DoClick(window, item.id);
      return;
    case ItemKind::kKey:
      headless::DoKey(window, item.key);
      return;
    case ItemKind::kPaint: {
      bool minimized = false;
      {
        std::lock_guard<std::mutex> lock(window->queue->mutex);
        // Cleared before the handler runs, so a redraw requested during HandlePaint queues a new
        // paint instead of being lost.
        window->paintPending = false;
      }
      if (window->ended) return;
      {
        std::lock_guard<std::mutex> lock(g_modelMutex);
        // Read once, so the paint record and the handler see the same state even if another thread
        // changes it now.
        minimized = window->minimized;
        window->paint.paints += 1;
        window->paint.lastMinimized = minimized;
      }
      window->handler->HandlePaint(minimized);
      return;
    }
  }
}

void DispatchTimer(const UiQueue::Timer& timer) {
  if (timer.window->ended) return;
  intptr_t result = 0;
  timer.window->handler->HandleMessage(kWmTimer, timer.id, 0, &result);
}

// Pumps the thread's queue until `window` ends. As on Windows, a timer fires only when no
// posted item waits.
void RunLoop(NativeWindow* window) {
  UiQueue& queue = *window->queue;
  // Limits the idle observer to one call per idle stretch; each dispatched item or timer arms it
  // again.
  bool idleReported = false;
  for (;;) {
    Item item;
    std::optional<UiQueue::Timer> timer;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      if (window->ended) return;
      if (queue.items.empty() && !idleReported) {
        idleReported = true;
        // The observer runs unlocked because it may post work or end the dialog. The state can
        // have changed by then, so the outer loop starts over and tests everything again.
        lock.unlock();
        const headless::IdleObserver observer = CopyHook(g_idleObserver);
        if (observer) observer(window);
        continue;
      }
      for (;;) {
        // Tested again after each wake-up, since EndDialog may be what woke the loop, even from
        // another thread.
        if (window->ended) return;
        if (!queue.items.empty()) {
          // The item may belong to another dialog of this thread: messages and paints of an owner
          // keep flowing while a nested dialog is in front.
          item = std::move(queue.items.front());
          queue.items.pop_front();
          break;
        }
        // Finds the timer due soonest among all dialogs of the thread. Items were tested first, so
        // a steady stream of them holds timers back.
        const auto next = std::min_element(queue.timers.begin(), queue.timers.end(),
                                           [](const auto& a, const auto& b) { return a.due < b.due; });
        if (next == queue.timers.end()) {
          queue.cv.wait(lock);
        } else if (next->due <= std::chrono::steady_clock::now()) {
          // Copied before the erase, which invalidates the iterator; the handler is then called
          // without the lock.
          timer = *next;
          queue.timers.erase(next);
          break;
        } else {
          // A new item, an earlier timer or EndDialog ends this wait early, and the inner loop
          // then chooses again.
          queue.cv.wait_until(lock, next->due);
        }
      }
    }
    idleReported = false;
    if (timer) {
      DispatchTimer(*timer);
    } else {
      Dispatch(item);
    }
  }
}

// After the window closed: what was queued for it goes; waiting callers are served at once.
void DrainClosedWindow(NativeWindow* window) {
  std::vector<Item> invocations;
  {
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    // From here on EnqueueIfOpen refuses new items and InvokeOnUiThread runs actions directly on
    // the caller's thread.
    window->closed = true;
    auto& timers = window->queue->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [window](const auto& t) { return t.window == window; }),
                 timers.end());
    auto& items = window->queue->items;
    for (auto it = items.begin(); it != items.end();) {
      // Items of the thread's other dialogs stay in place and in order for the outer loop.
      if (it->window != window) {
        ++it;
        continue;
      }
      if (it->kind == ItemKind::kInvoke) invocations.push_back(std::move(*it));
      it = items.erase(it);
    }
  }
  // Run without the lock, as an action may need the queue. Queries still read the final model,
  // while clicks, keys and typing do nothing because the window has ended.
  for (Item& item : invocations) {
    item.action();
    item.pending->Finish();
  }
}

// Must run on the thread that will pump the dialog, because the thread id and queue are taken from
// the caller.
NativeWindow* CreateModel(int templateId, const DialogTemplate* layout, DialogHandler* handler) {
  auto window = std::make_unique<NativeWindow>();
  window->templateId = templateId;
  window->layout = layout;
  window->handler = handler;
  window->uiThread = std::this_thread::get_id();
  if (!t_queue) t_queue = std::make_shared<UiQueue>();
  window->queue = t_queue;
  // The list is complete before the window is registered and doesn't grow later, so pointers from
  // FindControl don't move. Control text starts empty; none is taken from the template here.
  for (const ControlTemplate& item : layout->controls) {
    Control control;
    control.id = item.id;
    control.kind = item.kind;
    control.style = item.style;
    if (item.kind == ControlKind::kEdit && (item.style & kStylePassword) != 0) control.passwordChar = kDefaultPasswordChar;
    window->controls.push_back(control);
  }
  std::lock_guard<std::mutex> lock(g_modelMutex);
  g_windows.push_back(std::move(window));
  // The address stays valid when g_windows grows, because the vector holds pointers and not the
  // windows themselves.
  return g_windows.back().get();
}

// Runs after HandleInit, so controls that were disabled or hidden there are passed over. If none
// qualifies, the focus id is left as it was.
void SetFocusToFirstTabStop(NativeWindow* window) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  for (const Control& control : window->controls) {
    if ((control.style & kStyleTabStop) == 0 || !control.enabled || !control.visible) continue;
    window->focusId = control.id;
    return;
  }
}

void SetBlocked(NativeWindow* window, int delta) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  // A count and not a flag, so an owner of two open dialogs gets its input back when both have
  // ended.
  window->inputBlocked += delta;
}

// Accepts both separators: "a\b/c.txt" gives "c.txt". A path that ends in a separator gives an
// empty string, which SaveAsDialog rejects.
std::wstring LastComponent(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool ReadTerminalLine(const std::string& prompt, std::string* line) {
  const headless::LineReader reader = CopyHook(g_lineReader);
  if (reader) return reader(prompt, line);
  // Without a terminal nothing is read, so piped input is left alone and the caller sees a cancel.
  // The prompt goes to stderr to keep stdout free.
  if (isatty(STDIN_FILENO) == 0) return false;
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  return static_cast<bool>(std::getline(std::cin, *line));
}

}  // namespace

namespace ws {

void InitCommonControls() {}

// Blocks until the dialog has ended and returns the value given to EndDialog, or -1 if the
// template is unknown or the handler is null. The handler must outlive the call. Initialisation
// comes before `ready`, so FindOpenDialog can't return a half-built dialog.
int RunModalDialog(int templateId, DialogHandler* handler, WindowHandle owner) {
  const DialogTemplate* layout = FindDialogTemplate(templateId);
  if (layout == nullptr || handler == nullptr) return -1;
  NativeWindow* window = CreateModel(templateId, layout, handler);
  // Without an owner the innermost dialog of this thread owns it, as the framework does.
  if (owner == nullptr && !t_running.empty()) owner = t_running.back();
  window->owner = owner;
  SetBlocked(owner, 1);
  // Pushed before the handler runs, so a dialog opened from HandleCreate or HandleInit already
  // gets this one as its owner.
  t_running.push_back(window);

  handler->HandleCreate(window);
  if (handler->HandleInit()) SetFocusToFirstTabStop(window);
  RequestPaint(window);
  {
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    window->ready = true;
    // A click or key whose handler opened this dialog has done what its caller waits for.
    for (const std::shared_ptr<Pending>& pending : window->queue->running) pending->Finish();
  }
  {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    g_lifeCv.notify_all();
  }
  // Returns at once if the handler already called EndDialog while initialising.
  RunLoop(window);

  t_running.pop_back();
  SetBlocked(owner, -1);
  DrainClosedWindow(window);
  {
    // `closed` was set under another mutex, so this lock is what prevents a lost wake-up: a
    // WaitClosed that has just seen false is either already waiting or will test the flag again.
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    g_lifeCv.notify_all();
  }
  return window->result;
}

// Marks the dialog and wakes its loop; the loop returns after the current handler does. The first
// result stands, and later calls are ignored.
void EndDialog(WindowHandle window, int result) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->ended || window->closed) return;
  window->result = result;
  window->ended = true;
  window->queue->cv.notify_all();
}

// Returns without waiting for the handler. True means queued, not handled: a message for a dialog
// that ends first is dropped.
bool PostWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  Item item;
  item.kind = ItemKind::kMessage;
  item.window = window;
  item.message = message;
  item.wParam = wParam;
  item.lParam = lParam;
  return EnqueueIfOpen(window, std::move(item));
}

bool HasItem(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  return FindControl(window, id) != nullptr;
}

void SetTitle(WindowHandle window, const std::wstring& text) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  window->title = text;
}

std::wstring GetTitle(WindowHandle window) {
  if (window == nullptr) return {};
  std::lock_guard<std::mutex> lock(g_modelMutex);
  return window->title;
}

void SetItemText(WindowHandle window, int id, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    Control* control = FindControl(window, id);
    if (control == nullptr) return;
    // Even the same text makes the box the program's again, as WM_SETTEXT does.
    control->modified = false;
    // Equal text keeps the caret where it is and isn't reported to the observer.
    if (control->text == text) return;
    AssignText(control, text);
    control->selStart = 0;
    control->selEnd = 0;
  }
  NotifyText(window, id, text, false);
}

std::wstring GetItemText(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control == nullptr ? std::wstring() : control->text;
}

void AppendItemText(WindowHandle window, int id, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    Control* control = FindControl(window, id);
    if (control == nullptr || text.empty()) return;
    control->text += text;
    // Adds the length of the new piece alone: 5 units plus 3 make 8, with the caret at 8. Counting
    // the whole text would make each append to a long log slower.
    control->units += TextLength(text);
    control->selStart = control->selEnd = control->units;
  }
  // The observer gets just the added piece, and `true` tells it so.
  NotifyText(window, id, text, true);
}

bool IsItemTextModified(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control != nullptr && control->modified;
}

void EnableItem(WindowHandle window, int id, bool enabled) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control != nullptr) control->enabled = enabled;
}

bool IsItemEnabled(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control != nullptr && control->enabled;
}

void ShowItem(WindowHandle window, int id, bool visible) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control != nullptr) control->visible = visible;
}

bool IsItemVisible(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control != nullptr && control->visible;
}

// Changes this control alone: other radio buttons of the group keep their state and no command is
// sent, unlike a click through DoClick.
void SetCheck(WindowHandle window, int id, bool checked) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control != nullptr) control->checked = checked;
}

bool GetCheck(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control != nullptr && control->checked;
}

void SetProgressRange(WindowHandle window, int id, int low, int high) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control == nullptr) return;
  control->low = low;
  control->high = high;
}

// With a range of 0 to 100, 130 is stored as 100 and -5 as 0.
void SetProgressPos(WindowHandle window, int id, int pos) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control == nullptr) return;
  // A position outside the range goes to the nearest end, as the progress control does.
  control->pos = std::max(control->low, std::min(pos, control->high));
}

// An unknown id leaves the focus unchanged. Whether the control is enabled or visible isn't tested
// here.
void SetFocusItem(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  if (FindControl(window, id) != nullptr) window->focusId = id;
}

void MoveCaretToEnd(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control == nullptr) return;
  control->selStart = control->selEnd = control->units;
}

// Affects the stored character and not the text: GetItemText returns the real text whatever is set
// here.
void SetPasswordChar(WindowHandle window, int id, wchar_t ch) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control != nullptr) control->passwordChar = ch;
}

wchar_t GetPasswordChar(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control == nullptr ? 0 : control->passwordChar;
}

void Redraw(WindowHandle window) {
  if (window != nullptr) RequestPaint(window);
}

IconHandle LoadAppIcon() {
  // The model has no pixels: one token stands for the application icon.
  static int appIcon = 0;
  // The address serves as a unique, non-null value to compare with; SetIcon uses it to recognise
  // the application icon.
  return reinterpret_cast<IconHandle>(&appIcon);
}

void SetIcon(WindowHandle window, IconHandle icon, bool big) {
  if (window == nullptr || icon != LoadAppIcon()) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  if (big) window->paint.appIconSet = true;
}

void PaintIconCentered(WindowHandle window, IconHandle icon) {
  if (window == nullptr || icon == nullptr) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  // A dialog unit is a quarter of the base width and an eighth of the base height. A 200 by 100
  // layout gives 300 by 162 pixels, and the 32 pixel icon lands at left 134, top 65.
  const int clientWidth = window->layout->width * kBaseUnitX / 4;
  const int clientHeight = window->layout->height * kBaseUnitY / 8;
  window->paint.iconPaints += 1;
  window->paint.iconLeft = (clientWidth - kIconSize + 1) / 2;
  window->paint.iconTop = (clientHeight - kIconSize + 1) / 2;
}

int MessageBoxText(WindowHandle, const std::wstring& text, unsigned flags) {
  const MessageBoxHook hook = CopyHook(g_messageBoxHook);
  if (hook) return hook(text, flags);
  // One write, so lines from two threads never mix.
  const std::string line = console::MessageLine(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Nobody is asked on the console, so the answer is kIdOk whatever the flags say; just a hook can
  // return something else.
  return kIdOk;
}

// False means cancelled or unusable, and on the console path both outputs are then left untouched.
// A hook replaces the whole exchange, including the handling of the default extension.
bool SaveAsDialog(const std::wstring& initialName, const std::wstring&, const std::wstring& defaultExtension,
                  std::wstring* fullPath, std::wstring* fileName) {
  const SaveAsHook hook = CopyHook(g_saveAsHook);
  if (hook) return hook(initialName, defaultExtension, fullPath, fileName);
  std::string answer;
  const std::string prompt = "Save as [" + WideToUtf8(initialName) + "] (- cancels): ";
  if (!ReadTerminalLine(prompt, &answer)) return false;
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  if (answer == "-") return false;
  std::wstring chosen = answer.empty() ? initialName : Utf8ToWide(answer);
  // As the Windows dialog does: a typed name without any extension gets the default one.
  if (!chosen.empty() && !defaultExtension.empty() && LastComponent(chosen).find(L'.') == std::wstring::npos) {
    // "report" with extension "txt" becomes "report.txt". Only the last component is searched for
    // a dot, so "v1.2/report" gets the extension too.
    chosen += L"." + defaultExtension;
  }
  std::wstring full;
  if (chosen.empty() || !fs::GetFullPath(chosen, &full)) return false;
  const std::wstring name = LastComponent(full);
  if (name.empty()) return false;
  *fullPath = full;
  *fileName = name;
  return true;
}

void StartTimer(WindowHandle window, uintptr_t id, unsigned delayMs) {
  if (window == nullptr) return;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->closed) return;
  auto& timers = window->queue->timers;
  // Starting a timer that is already running moves its due time instead of adding a second one, as
  // SetTimer does on Windows.
  const auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.window == window && t.id == id; });
  if (it != timers.end()) {
    it->due = due;
  } else {
    timers.push_back({window, id, due});
  }
  // The loop may be sleeping towards a later time, so it has to wake and work out its wait again.
  window->queue->cv.notify_all();
}

void StopTimer(WindowHandle window, uintptr_t id) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  auto& timers = window->queue->timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const auto& t) { return t.window == window && t.id == id; }),
               timers.end());
}

// An empty hook brings back the console output.
void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_messageBoxHook = std::move(hook);
}

void SetSaveAsHook(SaveAsHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_saveAsHook = std::move(hook);
}

}  // namespace ws

namespace headless {

void SetTextObserver(TextObserver observer) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_textObserver = std::move(observer);
}

void SetIdleObserver(IdleObserver observer) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_idleObserver = std::move(observer);
}

void SetLineReader(LineReader reader) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_lineReader = std::move(reader);
}

int TemplateIdOf(WindowHandle window) { return window == nullptr ? 0 : window->templateId; }

// Searches from the newest window back, so of two open dialogs with one template the later is
// found. Dialogs still initialising or already ended are skipped.
WindowHandle FindOpenDialog(int templateId) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it) {
    NativeWindow* window = it->get();
    if (window->templateId == templateId && window->ready && !window->ended) return window;
  }
  return nullptr;
}

// A null window counts as closed. The flag is tested before waiting, so a dialog that closed
// earlier returns true at once; false means the time ran out.
bool WaitClosed(WindowHandle window, int timeoutMs) {
  if (window == nullptr) return true;
  std::unique_lock<std::mutex> lock(g_lifeMutex);
  return g_lifeCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [window] { return window->closed.load(); });
}

// Calls handlers directly, so it belongs on the dialog's thread. The timers are taken off the list
// first: one that a handler starts again waits for its new due time and isn't fired in this round.
void FireTimersNow(WindowHandle window) {
  if (window == nullptr) return;
  std::vector<UiQueue::Timer> due;
  {
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    auto& timers = window->queue->timers;
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->window == window) {
        due.push_back(*it);
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& timer : due) DispatchTimer(timer);
}

void InvokeOnUiThread(WindowHandle window, std::function<void()> action) {
  if (window == nullptr || !action) return;
  auto pending = std::make_shared<Pending>();
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    // On the dialog's own thread, waiting would block the very loop that has to run the action;
    // for a closed window no loop will take it.
    direct = window->closed || window->uiThread == std::this_thread::get_id();
    if (!direct) {
      Item item;
      item.kind = ItemKind::kInvoke;
      item.window = window;
      item.action = std::move(action);
      item.pending = pending;
      window->queue->items.push_back(std::move(item));
      window->queue->cv.notify_all();
    }
  }
  if (direct) {
    action();
    return;
  }
  // Returns when the action is done, or earlier if it opens a nested dialog. An action that can do
  // so must not refer to the caller's locals.
  pending->Wait();
}

void DoClick(WindowHandle window, int id) {
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    Control* control = FindControl(window, id);
    if (control == nullptr || !control->enabled || !control->visible) return;
    if (control->kind == ControlKind::kEdit) window->focusId = id;
    if (!IsButton(control->kind)) return;
    // Check state changes before HandleCommand, so the handler reads the new value.
    if (control->kind == ControlKind::kAutoCheckBox) control->checked = !control->checked;
    if (control->kind == ControlKind::kAutoRadioButton) {
      // The pointer's distance from the start of the vector is the control's index.
      CheckRadioInGroup(window, static_cast<size_t>(control - window->controls.data()));
    }
  }
  // Called after the lock is released, because the handler will use ws functions that take it, or
  // run a nested dialog.
  window->handler->HandleCommand(id);
}

void DoKey(WindowHandle window, Key key) {
  if (window == nullptr) return;
  int command = kIdCancel;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    if (key == Key::kEnter) {
      // Enter falls back to kIdOk when the template has no default push button; otherwise the
      // first one decides. The focus plays no part. Escape sends kIdCancel without looking at the
      // controls.
      command = kIdOk;
      for (const Control& control : window->controls) {
        if (control.kind != ControlKind::kDefPushButton) continue;
        // A disabled or hidden default button takes Enter and does nothing.
        if (!control.enabled || !control.visible) return;
        command = control.id;
        break;
      }
    }
  }
  window->handler->HandleCommand(command);
}

void DoType(WindowHandle window, int id, const std::wstring& text) {
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    Control* control = FindControl(window, id);
    if (control == nullptr || control->kind != ControlKind::kEdit) return;
    if (!control->enabled || !control->visible || (control->style & kStyleReadOnly) != 0) return;
    window->focusId = id;
    // Typing replaces the text and marks it as the user's, which IsItemTextModified reports until
    // SetItemText clears it. The observer is told even if the text is the same.
    AssignText(control, text);
    control->selStart = control->selEnd = control->units;
    control->modified = true;
  }
  NotifyText(window, id, text, false);
}

// True means just that the click was queued. Whether the dialog accepts input and the control is
// enabled is decided when the item is dispatched.
bool PostClick(WindowHandle window, int id) {
  Item item;
  item.kind = ItemKind::kClick;
  item.window = window;
  item.id = id;
  return EnqueueIfOpen(window, std::move(item));
}

bool PostKey(WindowHandle window, Key key) {
  Item item;
  item.kind = ItemKind::kKey;
  item.window = window;
  item.key = key;
  return EnqueueIfOpen(window, std::move(item));
}

// All three values are read under one lock, so they match each other.
ProgressState Progress(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  if (control == nullptr) return {};
  return ProgressState{control->low, control->high, control->pos};
}

void Selection(WindowHandle window, int id, int* start, int* end) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  *start = control == nullptr ? 0 : control->selStart;
  *end = control == nullptr ? 0 : control->selEnd;
}

int FocusId(WindowHandle window) {
  if (window == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  return window->focusId;
}

PaintRecord Paints(WindowHandle window) {
  if (window == nullptr) return {};
  std::lock_guard<std::mutex> lock(g_modelMutex);
  return window->paint;
}

void SetMinimized(WindowHandle window, bool minimized) {
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    window->minimized = minimized;
  }
  // Requested after the model lock is released; the paint handler then learns the new state from
  // the model.
  RequestPaint(window);
}

}  // namespace headless

}  // namespace qrv
