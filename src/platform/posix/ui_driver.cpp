// posix backend: the test driver. Every query and action runs on the dialog's user-interface
// thread through its queue, so a test never reads the model halfway through a handler.
#include "platform/ui_driver.h"

#include <chrono>
#include <thread>

#include "platform/posix/headless.h"

namespace qrv::ui {

namespace {

// Runs `read` on the dialog's thread and returns its result. Capturing `value` by reference works
// because InvokeOnUiThread blocks until the lambda has run; a `read` that opened a dialog would be
// released too early.
template <typename T, typename Read>
T Query(WindowHandle window, Read read) {
  // Value-initialised because a null window makes InvokeOnUiThread return without calling the
  // lambda; the query then yields 0, false or an empty string.
  T value{};
  headless::InvokeOnUiThread(window, [&] { value = read(); });
  return value;
}

}  // namespace

// Polls every 5 ms and looks before it tests the deadline, so a timeout of 0 still checks once.
// Null means the time ran out.
WindowHandle WaitForDialog(int templateId, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    WindowHandle window = headless::FindOpenDialog(templateId);
    if (window != nullptr) return window;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits on a condition variable instead of the queue, which is no longer pumped for a closed
// dialog. Don't call it on the dialog's own thread: the wait would hold up the loop that has to
// close it.
bool WaitForClose(WindowHandle window, int timeoutMs) { return headless::WaitClosed(window, timeoutMs); }

// Called from another thread, this returns after the items queued earlier were taken, and the
// window's timers then fire without waiting for their due times.
void Sync(WindowHandle window) {
  headless::InvokeOnUiThread(window, [window] { headless::FireTimersNow(window); });
}

// Actions own their arguments: a handler that opens a nested dialog releases the wait early.
void Click(WindowHandle window, int id) {
  headless::InvokeOnUiThread(window, [window, id] { headless::DoClick(window, id); });
}

// Replaces the whole text: typing "b" into a box that holds "a" leaves "b".
void Type(WindowHandle window, int id, const std::wstring& text) {
  headless::InvokeOnUiThread(window, [window, id, text] { headless::DoType(window, id, text); });
}

void PressEnter(WindowHandle window) {
  headless::InvokeOnUiThread(window, [window] { headless::DoKey(window, headless::Key::kEnter); });
}

void PressEscape(WindowHandle window) {
  headless::InvokeOnUiThread(window, [window] { headless::DoKey(window, headless::Key::kEscape); });
}

std::wstring Title(WindowHandle window) {
  return Query<std::wstring>(window, [window] { return ws::GetTitle(window); });
}

std::wstring Text(WindowHandle window, int id) {
  return Query<std::wstring>(window, [window, id] { return ws::GetItemText(window, id); });
}

bool Exists(WindowHandle window, int id) {
  return Query<bool>(window, [window, id] { return ws::HasItem(window, id); });
}

bool Enabled(WindowHandle window, int id) {
  return Query<bool>(window, [window, id] { return ws::IsItemEnabled(window, id); });
}

bool Visible(WindowHandle window, int id) {
  return Query<bool>(window, [window, id] { return ws::IsItemVisible(window, id); });
}

bool Checked(WindowHandle window, int id) {
  return Query<bool>(window, [window, id] { return ws::GetCheck(window, id); });
}

int ProgressLow(WindowHandle window, int id) {
  return Query<int>(window, [window, id] { return headless::Progress(window, id).low; });
}

int ProgressHigh(WindowHandle window, int id) {
  return Query<int>(window, [window, id] { return headless::Progress(window, id).high; });
}

int ProgressPos(WindowHandle window, int id) {
  return Query<int>(window, [window, id] { return headless::Progress(window, id).pos; });
}

int FocusId(WindowHandle window) {
  return Query<int>(window, [window] { return headless::FocusId(window); });
}

// Both ends come from one invocation, so they belong together. They stay 0 for a null window.
void Selection(WindowHandle window, int id, int* start, int* end) {
  int first = 0;
  int last = 0;
  headless::InvokeOnUiThread(window, [&] { headless::Selection(window, id, &first, &last); });
  *start = first;
  *end = last;
}

wchar_t PasswordChar(WindowHandle window, int id) {
  return Query<wchar_t>(window, [window, id] { return ws::GetPasswordChar(window, id); });
}

}  // namespace qrv::ui
