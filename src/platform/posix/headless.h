// posix backend only: what the headless window system offers beyond the window contract, for
// the console front end (app/posix) and the test driver (ui_driver.cpp).
#pragma once
#include <functional>
#include <string>
#include "platform/window.h"

namespace qrv::headless {

// Called with a control's whole new text whenever it changes, on the thread that changed it.
// `text` is the control's whole new text, or with `appended` only what was added to it.
using TextObserver = std::function<void(WindowHandle window, int id, const std::wstring& text, bool appended)>;
void SetTextObserver(TextObserver observer);

// Called on a dialog's user-interface thread each time its queue runs empty.
using IdleObserver = std::function<void(WindowHandle window)>;
void SetIdleObserver(IdleObserver observer);

// Where the Save As dialog reads its answer when someone else owns the terminal: shows
// `prompt`, then gives one line (false at end of input).
using LineReader = std::function<bool(const std::string& prompt, std::string* line)>;
void SetLineReader(LineReader reader);

// A message box as the console shows it: "qrv-i: " and the text in UTF-8, "\r\n" as "\n",
// one line feed at the end.
std::string MessageLine(const std::wstring& text);

int TemplateIdOf(WindowHandle window);
// The newest dialog made from `templateId` whose modal loop runs; null when none.
WindowHandle FindOpenDialog(int templateId);
// True once `window` has ended, within `timeoutMs`.
bool WaitClosed(WindowHandle window, int timeoutMs);

// Runs `action` on the window's user-interface thread after everything posted before it and
// waits for it. Runs it at once when the caller is that thread or the window has closed. The
// wait also ends when the action starts a nested modal dialog, so `action` must own its data.
void InvokeOnUiThread(WindowHandle window, std::function<void()> action);
// Fires the window's started timers now, on the calling (user-interface) thread.
void FireTimersNow(WindowHandle window);

// User input. The Do* forms act at once and belong on the user-interface thread; the Post*
// forms queue the input from any thread.
enum class Key { kEnter, kEscape };
void DoClick(WindowHandle window, int id);
void DoKey(WindowHandle window, Key key);
void DoType(WindowHandle window, int id, const std::wstring& text);
bool PostClick(WindowHandle window, int id);
bool PostKey(WindowHandle window, Key key);
bool PostType(WindowHandle window, int id, const std::wstring& text);

// Model state the window contract has no getter for.
struct ProgressState {
  int low = 0;
  int high = 0;
  int pos = 0;
};
ProgressState Progress(WindowHandle window, int id);
void Selection(WindowHandle window, int id, int* start, int* end);
int FocusId(WindowHandle window);

// What painting would have shown.
struct PaintRecord {
  int paints = 0;  // HandlePaint calls
  bool lastMinimized = false;
  bool appIconSet = false;
  int iconPaints = 0;  // PaintIconCentered calls
  int iconLeft = 0;    // where the last one put the icon, in pixels
  int iconTop = 0;
};
PaintRecord Paints(WindowHandle window);
// Minimizes or restores the window, which repaints it.
void SetMinimized(WindowHandle window, bool minimized);

}  // namespace qrv::headless
