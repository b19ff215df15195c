// posix backend: the headless window system's message queue, timers and modal loop: one
// first-in first-out queue shared by the dialogs of a thread, as Windows pumps one message queue
// per thread.
#include <algorithm>
#include <optional>

#include "platform/dialog_template.h"
#include "platform/posix/headless.h"
#include "platform/posix/headless_model.h"
#include "platform/window.h"

namespace qrv {

namespace headless_model {

namespace {

// Guards no data of its own: closed is set under the queue's mutex, and RunModalDialog then takes
// this one only to notify g_lifeCv. Without that step WaitClosed could miss the wake-up between
// testing closed and starting to wait.
std::mutex g_lifeMutex;
std::condition_variable g_lifeCv;

std::mutex g_observerMutex;
headless::IdleObserver g_idleObserver;

// The copy lets RunLoop call the observer with no lock held, so the observer may post items or
// even replace itself through SetIdleObserver.
headless::IdleObserver CopyIdleObserver() {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  return g_idleObserver;
}

// Created on first use by ThreadQueue. The models hold references too, so the queue outlives its
// thread while a model still points at it.
thread_local std::shared_ptr<UiQueue> t_queue;
thread_local std::vector<NativeWindow*> t_running;  // this thread's modal dialogs, innermost last
std::atomic<ws::DialogTemplateLookup> g_templateLookup{nullptr};

// The closed flag is tested under the mutex under which DrainClosedWindow sets it, so no item
// slips in after the drain. True means queued, not handled: an item posted between EndDialog and
// the drain is discarded, unless it is an invocation.
bool EnqueueIfOpen(NativeWindow* window, Item item) {
  if (window == nullptr) return false;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->closed) return false;
  window->queue->items.push_back(std::move(item));
  window->queue->cv.notify_all();
  return true;
}

// The item's window need not be the one whose RunLoop took it: an inner dialog's loop also serves
// the dialogs behind it. Handlers and actions run with no lock held, because they call back into
// functions that lock.
void Dispatch(Item& item) {
  NativeWindow* window = item.window;
  switch (item.kind) {
    case ItemKind::kInvoke: {
      std::shared_ptr<UiQueue> queue = window->queue;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Listed while the action runs, so that a RunModalDialog called inside it can release the
        // waiting caller early. Finish can therefore be reached twice for one pending and must
        // tolerate that.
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
    case ItemKind::kType:
      headless::DoType(window, item.id, item.text);
      return;
    case ItemKind::kPaint: {
      bool minimized = false;
      {
        std::lock_guard<std::mutex> lock(window->queue->mutex);
        // Cleared before HandlePaint, so a Redraw made by the paint handler queues another paint
        // instead of being swallowed.
        window->paintPending = false;
      }
      if (window->ended) return;
      {
        std::lock_guard<std::mutex> lock(g_modelMutex);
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
  bool idleReported = false;
  for (;;) {
    Item item;
    std::optional<UiQueue::Timer> timer;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      if (window->ended) return;
      if (queue.items.empty() && !idleReported) {
        // One quiet stretch is reported once: the flag falls only after an item or timer has been
        // dispatched. The test looks at posted items alone, so a pending timer does not hold the
        // report back. The loop then starts over, since the observer may have posted something or
        // ended the dialog.
        idleReported = true;
        lock.unlock();
        const headless::IdleObserver observer = CopyIdleObserver();
        if (observer) observer(window);
        continue;
      }
      for (;;) {
        if (window->ended) return;
        if (!queue.items.empty()) {
          item = std::move(queue.items.front());
          queue.items.pop_front();
          break;
        }
        // With timers due in 50 and 80 ms and nothing posted, the loop sleeps towards the 50 ms
        // one; an item posted at 30 ms wakes it and goes first. Of equal due times the earlier
        // entry wins.
        const auto next = std::min_element(queue.timers.begin(), queue.timers.end(),
                                           [](const auto& a, const auto& b) { return a.due < b.due; });
        if (next == queue.timers.end()) {
          queue.cv.wait(lock);
        } else if (next->due <= std::chrono::steady_clock::now()) {
          timer = *next;
          // Timers are one-shot: the entry is gone before its handler runs, so a handler that
          // wants another tick calls StartTimer again.
          queue.timers.erase(next);
          break;
        } else {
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
    window->closed = true;
    auto& timers = window->queue->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [window](const auto& t) { return t.window == window; }),
                 timers.end());
    auto& items = window->queue->items;
    for (auto it = items.begin(); it != items.end();) {
      if (it->window != window) {
        ++it;
        continue;
      }
      // Invocations are kept because a caller may be blocked on each of them; the other kinds have
      // no waiter and are dropped.
      if (it->kind == ItemKind::kInvoke) invocations.push_back(std::move(*it));
      it = items.erase(it);
    }
  }
  // Run after the lock is released, since an action may itself post to this queue, and in the
  // order in which they were queued.
  for (Item& item : invocations) {
    item.action();
    item.pending->Finish();
  }
}

}  // namespace

void RequestPaint(NativeWindow* window) {
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  // Paints coalesce: three Redraw calls before the loop reaches the item give one HandlePaint.
  if (window->closed || window->paintPending) return;
  window->paintPending = true;
  Item item;
  item.kind = ItemKind::kPaint;
  item.window = window;
  window->queue->items.push_back(std::move(item));
  window->queue->cv.notify_all();
}

std::shared_ptr<UiQueue> ThreadQueue() {
  if (!t_queue) t_queue = std::make_shared<UiQueue>();
  return t_queue;
}

}  // namespace headless_model

using namespace headless_model;

namespace ws {

void InitCommonControls() {}

void SetDialogTemplateLookup(DialogTemplateLookup lookup) { g_templateLookup.store(lookup); }

// Returns -1 before any model exists if no lookup is set, the id is unknown or the handler is
// null. Otherwise it blocks until EndDialog and returns the result given there, so a dialog ended
// with -1 looks the same as a failure.
int RunModalDialog(int templateId, DialogHandler* handler, WindowHandle owner) {
  const DialogTemplateLookup lookup = g_templateLookup.load();
  const DialogTemplate* layout = lookup == nullptr ? nullptr : lookup(templateId);
  if (layout == nullptr || handler == nullptr) return -1;
  NativeWindow* window = CreateModel(templateId, layout, handler);
  // Without an owner the innermost dialog of this thread owns it, as the framework does.
  if (owner == nullptr && !t_running.empty()) owner = t_running.back();
  window->owner = owner;
  SetBlocked(owner, 1);
  // Must precede HandleCreate and HandleInit, so that a dialog opened from either finds this one
  // as its default owner.
  t_running.push_back(window);

  handler->HandleCreate(window);
  // A false return from HandleInit leaves the focus as the handler set it.
  if (handler->HandleInit()) SetFocusToFirstTabStop(window);
  RequestPaint(window);
  {
    std::lock_guard<std::mutex> lock(window->queue->mutex);
    // Set only after initialization: until then FindOpenDialog skips the window and clicks, keys
    // and typing are refused.
    window->ready = true;
    // A click or key whose handler opened this dialog has done what its caller waits for.
    for (const std::shared_ptr<Pending>& pending : window->queue->running) pending->Finish();
  }
  {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    g_lifeCv.notify_all();
  }
  RunLoop(window);

  t_running.pop_back();
  SetBlocked(owner, -1);
  DrainClosedWindow(window);
  {
    std::lock_guard<std::mutex> lock(g_lifeMutex);
    g_lifeCv.notify_all();
  }
  return window->result;
}

// The first call wins: EndDialog(w, 1) followed by EndDialog(w, 2) yields 1. The dialog does not
// vanish here; its loop returns once the running handler is done and any dialog nested inside it
// has closed.
void EndDialog(WindowHandle window, int result) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->ended || window->closed) return;
  window->result = result;
  window->ended = true;
  window->queue->cv.notify_all();
}

bool PostWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  Item item;
  item.kind = ItemKind::kMessage;
  item.window = window;
  item.message = message;
  item.wParam = wParam;
  item.lParam = lParam;
  return EnqueueIfOpen(window, std::move(item));
}

void Redraw(WindowHandle window) {
  if (window != nullptr) RequestPaint(window);
}

// A window has at most one timer per id. Starting id 7 with 100 ms and again 40 ms later moves the
// due time to 140 ms rather than adding a second entry. The notify makes a sleeping loop recompute
// its deadline, as the new time may be the earliest.
void StartTimer(WindowHandle window, uintptr_t id, unsigned delayMs) {
  if (window == nullptr) return;
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  if (window->closed) return;
  auto& timers = window->queue->timers;
  const auto it =
      std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.window == window && t.id == id; });
  if (it != timers.end()) {
    it->due = due;
  } else {
    timers.push_back({window, id, due});
  }
  window->queue->cv.notify_all();
}

// Called from another thread, this can come too late for a timer that RunLoop has already taken
// out; that one is still delivered.
void StopTimer(WindowHandle window, uintptr_t id) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(window->queue->mutex);
  auto& timers = window->queue->timers;
  timers.erase(
      std::remove_if(timers.begin(), timers.end(), [&](const auto& t) { return t.window == window && t.id == id; }),
      timers.end());
}

}  // namespace ws

namespace headless {

void SetIdleObserver(IdleObserver observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_idleObserver = std::move(observer);
}

// Searches from the newest model back, so of two open dialogs with the same template the one
// created last is found.
WindowHandle FindOpenDialog(int templateId) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it) {
    NativeWindow* window = it->get();
    if (window->templateId == templateId && window->ready && !window->ended) return window;
  }
  return nullptr;
}

// Returns false on timeout. Do not call it on the dialog's own thread: closed is set there after
// RunLoop returns, which cannot happen while that thread waits.
bool WaitClosed(WindowHandle window, int timeoutMs) {
  if (window == nullptr) return true;
  std::unique_lock<std::mutex> lock(g_lifeMutex);
  return g_lifeCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [window] { return window->closed.load(); });
}

void FireTimersNow(WindowHandle window) {
  if (window == nullptr) return;
  // Taking the entries out first means that a timer restarted by its handler waits for its new due
  // time instead of firing again in this call. The handlers run on the calling thread, whatever
  // the due times were.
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
    // On the window's own thread, queueing and then waiting would block the loop that has to serve
    // the item; after closing, no loop will serve it. Testing and queueing under one lock ensures
    // that the drain finds whatever was queued.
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
  // Waits unlocked, since the loop needs the mutex to take the item. If the action opens a dialog,
  // this returns once that dialog is ready, while the action is still running.
  pending->Wait();
}

// Whether the control can be clicked is decided by DoClick when the item is dispatched, so true
// does not promise that the click had an effect.
bool PostClick(WindowHandle window, int id) {
  Item item;
  item.kind = ItemKind::kClick;
  item.window = window;
  item.id = id;
  return EnqueueIfOpen(window, std::move(item));
}

bool PostType(WindowHandle window, int id, const std::wstring& text) {
  Item item;
  item.kind = ItemKind::kType;
  item.window = window;
  item.id = id;
  item.text = text;
  return EnqueueIfOpen(window, std::move(item));
}

bool PostKey(WindowHandle window, Key key) {
  Item item;
  item.kind = ItemKind::kKey;
  item.window = window;
  item.key = key;
  return EnqueueIfOpen(window, std::move(item));
}

}  // namespace headless

}  // namespace qrv
