// The window-system contract the dialogs are written against. win32/ binds it to real dialogs
// made from the resource templates; posix/ keeps an in-memory model of every control.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace qrv {

struct NativeWindow;  // HWND on Windows, a model window in the headless backend
using WindowHandle = NativeWindow*;
struct NativeIcon;  // HICON on Windows; owned by the window system and never freed
using IconHandle = NativeIcon*;

// Windows values on every build, so message and command numbers mean the same everywhere.
constexpr unsigned kWmUser = 0x0400;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr unsigned kMbOk = 0x00;
constexpr unsigned kMbIconWarning = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kWmTimer = 0x0113;

// What a modal dialog receives. Runs on the user-interface thread only.
class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  // The dialog and its controls exist; `window` stays valid until RunModalDialog returns.
  virtual void HandleCreate(WindowHandle window) = 0;
  // WM_INITDIALOG: true lets the platform set the focus.
  virtual bool HandleInit() = 0;
  // A command: a button click (BN_CLICKED of `id`), Enter (IDOK) or Esc / Alt+F4 (IDCANCEL).
  virtual void HandleCommand(int id) = 0;
  // A message posted with PostWindowMessage; true when handled.
  virtual bool HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) = 0;
  // WM_PAINT; `minimized` tells whether the window is an icon.
  virtual void HandlePaint(bool minimized) = 0;
  // WM_QUERYDRAGICON: the icon shown while a minimized window is dragged (null: the platform's).
  virtual IconHandle HandleQueryDragIcon() { return nullptr; }
};

namespace ws {

// Worker threads may call PostWindowMessage, ShowItem, MessageBoxText and SaveAsDialog; every
// other call belongs on the window's own user-interface thread.
void InitCommonControls();
// Runs the dialog made from template `templateId` until EndDialog; returns its result,
// or -1 when the dialog cannot be created.
int RunModalDialog(int templateId, DialogHandler* handler, WindowHandle owner);
void EndDialog(WindowHandle window, int result);
// Safe from any thread; messages are handled in the order they were posted.
bool PostWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);
// One-shot timers of the user-interface thread: `delayMs` after StartTimer the handler gets
// HandleMessage(kWmTimer, id, 0), once, when no posted message waits before it. Starting a
// started id moves its time; StopTimer forgets it. Both belong on the window's own thread.
void StartTimer(WindowHandle window, uintptr_t id, unsigned delayMs);
void StopTimer(WindowHandle window, uintptr_t id);

bool HasItem(WindowHandle window, int id);
void SetTitle(WindowHandle window, const std::wstring& text);
std::wstring GetTitle(WindowHandle window);
void SetItemText(WindowHandle window, int id, const std::wstring& text);
std::wstring GetItemText(WindowHandle window, int id);
// Appends to an edit control's text without resending what it already shows; the modify flag
// stays as it was.
void AppendItemText(WindowHandle window, int id, const std::wstring& text);
// An edit control's modify flag: raised when the user changes its text, lowered by SetItemText.
bool IsItemTextModified(WindowHandle window, int id);
void EnableItem(WindowHandle window, int id, bool enabled);
bool IsItemEnabled(WindowHandle window, int id);
void ShowItem(WindowHandle window, int id, bool visible);
bool IsItemVisible(WindowHandle window, int id);
void SetCheck(WindowHandle window, int id, bool checked);
bool GetCheck(WindowHandle window, int id);
void SetProgressRange(WindowHandle window, int id, int low, int high);
void SetProgressPos(WindowHandle window, int id, int pos);
void SetFocusItem(WindowHandle window, int id);
// An empty selection at the end of the edit's text, scrolled into view.
void MoveCaretToEnd(WindowHandle window, int id);
// 0 shows the text in plain.
void SetPasswordChar(WindowHandle window, int id, wchar_t ch);
wchar_t GetPasswordChar(WindowHandle window, int id);
void Redraw(WindowHandle window);
// The program's icon: on Windows the first icon in its resources, as Explorer shows it.
IconHandle LoadAppIcon();
// WM_SETICON: `big` picks the window's big or small icon.
void SetIcon(WindowHandle window, IconHandle icon, bool big);
// Inside HandlePaint of a minimized window: erases the icon's background and draws `icon`
// centred: left (cw - iw + 1) / 2, top (ch - ih + 1) / 2.
void PaintIconCentered(WindowHandle window, IconHandle icon);

// Shows a message box with an OK button from any thread and waits until it is closed.
int MessageBoxText(WindowHandle owner, const std::wstring& text, unsigned flags);
// The Vista-style Save As dialog. `filter` in MFC form ("Text|*.txt||"); `defaultExtension`
// (no dot, may be empty) is added to a typed name that has no extension. True on IDOK with the
// chosen full path and its last component.
bool SaveAsDialog(const std::wstring& initialName, const std::wstring& filter, const std::wstring& defaultExtension,
                  std::wstring* fullPath, std::wstring* fileName);

// Test hooks: when set, message boxes and the Save As dialog call them instead of showing.
using MessageBoxHook = std::function<int(const std::wstring& text, unsigned flags)>;
using SaveAsHook = std::function<bool(const std::wstring& initialName, const std::wstring& defaultExtension,
                                      std::wstring* fullPath, std::wstring* fileName)>;
void SetMessageBoxHook(MessageBoxHook hook);
void SetSaveAsHook(SaveAsHook hook);

}  // namespace ws
}  // namespace qrv
