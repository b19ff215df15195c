// Test driver on real dialogs: finds them by their window properties and acts through window messages.
#include "platform/ui_driver.h"

#include <windows.h>
#include <commctrl.h>

#include "platform/win32/dialog_registry.h"
#include "platform/win32/handles.h"
#include "platform/window.h"

namespace qrv::ui {

namespace {

// Upper limit for one Sync, so a dialog that is busy for longer does not block the caller for
// good.
constexpr DWORD kSyncTimeoutMs = 10000;

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

HWND Control(WindowHandle window, int id) {
  if (window == nullptr) return nullptr;
  return GetDlgItem(ToHwnd(window), id);
}

// templateId is what to look for; found and serial hold the best match so far.
struct Search {
  int templateId;
  HWND found;
  INT_PTR serial;
};

// Keeps the matching window with the highest serial: with 3 and 5 open, 5 wins in whichever order
// they come. Windows are enumerated by stacking order, not by age, so the walk returns TRUE to go
// on even after a match. A window without the property reads as 0.
BOOL CALLBACK CollectDialog(HWND hwnd, LPARAM lParam) {
  auto* search = reinterpret_cast<Search*>(lParam);
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  if (process != GetCurrentProcessId()) return TRUE;
  const auto templateId = reinterpret_cast<INT_PTR>(GetPropW(hwnd, win32::kTemplateProp));
  if (templateId != search->templateId) return TRUE;
  const auto serial = reinterpret_cast<INT_PTR>(GetPropW(hwnd, win32::kSerialProp));
  if (serial > search->serial) {
    search->serial = serial;
    search->found = hwnd;
  }
  return TRUE;
}

HWND NewestDialog(int templateId) {
  Search search = {templateId, nullptr, 0};
  EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Reads the control's own visible flag, so a control in a dialog that is not on screen yet still
// counts.
bool Usable(HWND control) {
  return control != nullptr && IsWindowEnabled(control) && (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

}  // namespace

// Looks at least once, even with a zero or negative timeout, then about every 10 ms.
WindowHandle WaitForDialog(int templateId, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    HWND found = NewestDialog(templateId);
    if (found != nullptr) {
      // The properties are set before the handler's HandleCreate and HandleInit run, so the dialog
      // may be found half initialised. Sync lets it catch up first.
      Sync(reinterpret_cast<WindowHandle>(found));
      return reinterpret_cast<WindowHandle>(found);
    }
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(10);
  }
}

// A null handle is no window and counts as closed at once.
bool WaitForClose(WindowHandle window, int timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (!IsWindow(ToHwnd(window))) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

// Posts a message behind the work already in the dialog's queue and waits until the dialog
// procedure signals the event. That procedure first fires the dialog's pending timers, so their
// effects are visible too. It returns nothing, so a caller cannot tell a timeout from success.
void Sync(WindowHandle window) {
  HWND hwnd = ToHwnd(window);
  if (hwnd == nullptr || !IsWindow(hwnd)) return;
  // From the dialog's own thread the queue cannot be waited on; what is posted runs later.
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) return;
  win32::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return;
  if (!PostMessageW(hwnd, win32::SyncMessage(), 0, reinterpret_cast<LPARAM>(done.Get()))) return;
  // The window may end before it gets there; a bounded wait keeps a test from hanging on it.
  const ULONGLONG deadline = GetTickCount64() + kSyncTimeoutMs;
  // Waits in slices of 20 ms, because a destroyed window would leave the event unsignalled.
  while (WaitForSingleObject(done.Get(), 20) == WAIT_TIMEOUT) {
    if (!IsWindow(hwnd) || GetTickCount64() >= deadline) return;
  }
}

// Syncs before the check, so that earlier work has settled whether the control is enabled and
// shown. A control that is missing, disabled or hidden is skipped silently.
void Click(WindowHandle window, int id) {
  Sync(window);
  HWND control = Control(window, id);
  if (!Usable(control)) return;
  // BM_CLICK gives the button's own behaviour: auto check boxes toggle, auto radio buttons
  // take the group's check, then BN_CLICKED reaches the dialog.
  PostMessageW(control, BM_CLICK, 0, 0);
  // The click is posted and may by now be running a nested modal dialog. That dialog's message
  // loop also serves this window, so the wait still ends.
  Sync(window);
}

// Replaces the whole text: the range 0 to -1 selects everything. Unlike Click it does not ask
// Usable, so a disabled or hidden edit is written to as well.
void Type(WindowHandle window, int id, const std::wstring& text) {
  Sync(window);
  HWND control = Control(window, id);
  if (control == nullptr) return;
  // Through the selection, as keystrokes change it: the edit control then marks itself modified.
  SendMessageW(control, EM_SETSEL, 0, -1);
  SendMessageW(control, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
  Sync(window);
}

void PressEnter(WindowHandle window) {
  Sync(window);
  HWND hwnd = ToHwnd(window);
  const LRESULT defId = SendMessageW(hwnd, DM_GETDEFID, 0, 0);
  // The low word is the default button's id if the high word confirms there is one; otherwise
  // Enter means IDOK.
  const int id = HIWORD(defId) == DC_HASDEFID ? LOWORD(defId) : IDOK;
  HWND control = GetDlgItem(hwnd, id);
  // A disabled or hidden default button swallows Enter. An id with no control behind it still goes
  // out as a command.
  if (control != nullptr && !Usable(control)) return;
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  Sync(window);
}

// Sends IDCANCEL whether or not the dialog has such a button; without one the control handle is
// null.
void PressEscape(WindowHandle window) {
  Sync(window);
  HWND hwnd = ToHwnd(window);
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
  Sync(window);
}

std::wstring Title(WindowHandle window) {
  Sync(window);
  return ws::GetTitle(window);
}

std::wstring Text(WindowHandle window, int id) {
  Sync(window);
  return ws::GetItemText(window, id);
}

bool Exists(WindowHandle window, int id) { return Control(window, id) != nullptr; }

// A missing control also reads as false here and in Visible and Checked; Exists tells the two
// apart.
bool Enabled(WindowHandle window, int id) {
  Sync(window);
  return ws::IsItemEnabled(window, id);
}

bool Visible(WindowHandle window, int id) {
  Sync(window);
  return ws::IsItemVisible(window, id);
}

bool Checked(WindowHandle window, int id) {
  Sync(window);
  return ws::GetCheck(window, id);
}

int ProgressLow(WindowHandle window, int id) {
  Sync(window);
  HWND control = Control(window, id);
  if (control == nullptr) return 0;
  // TRUE asks for the low limit, FALSE in ProgressHigh for the high one.
  return static_cast<int>(SendMessageW(control, PBM_GETRANGE, TRUE, 0));
}

int ProgressHigh(WindowHandle window, int id) {
  Sync(window);
  HWND control = Control(window, id);
  if (control == nullptr) return 0;
  return static_cast<int>(SendMessageW(control, PBM_GETRANGE, FALSE, 0));
}

int ProgressPos(WindowHandle window, int id) {
  Sync(window);
  HWND control = Control(window, id);
  if (control == nullptr) return 0;
  return static_cast<int>(SendMessageW(control, PBM_GETPOS, 0, 0));
}

int FocusId(WindowHandle window) {
  Sync(window);
  HWND hwnd = ToHwnd(window);
  GUITHREADINFO info = {};
  info.cbSize = sizeof(info);
  // GetFocus would see the calling thread's focus alone, so the dialog's thread is asked instead.
  // The result is 0 when the focus lies outside this dialog.
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &info)) return 0;
  if (info.hwndFocus == nullptr || !IsChild(hwnd, info.hwndFocus)) return 0;
  return GetDlgCtrlID(info.hwndFocus);
}

void Selection(WindowHandle window, int id, int* start, int* end) {
  Sync(window);
  DWORD first = 0;
  DWORD last = 0;
  HWND control = Control(window, id);
  if (control != nullptr) {
    // The positions come through the pointers, since the return value packs them into 16 bits
    // each. A caret after five characters gives 5 and 5; a missing control leaves 0 and 0.
    SendMessageW(control, EM_GETSEL, reinterpret_cast<WPARAM>(&first), reinterpret_cast<LPARAM>(&last));
  }
  *start = static_cast<int>(first);
  *end = static_cast<int>(last);
}

wchar_t PasswordChar(WindowHandle window, int id) {
  Sync(window);
  return ws::GetPasswordChar(window, id);
}

}  // namespace qrv::ui
