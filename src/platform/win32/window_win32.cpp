// Win32 window system: modal dialogs from the resource templates, their controls, message boxes, Save As.
#include "platform/window.h"

#include <windows.h>
#include <commctrl.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialog_template.h"
#include "platform/win32/dialog_registry.h"
#include "platform/win32/handles.h"

namespace qrv::ws {

namespace {

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }
WindowHandle ToHandle(HWND hwnd) { return reinterpret_cast<WindowHandle>(hwnd); }

// Null for a null window or an unknown id. The item functions below rely on this: setters then do
// nothing and getters return an empty, false or zero value.
HWND Item(WindowHandle window, int id) {
  if (window == nullptr) return nullptr;
  return GetDlgItem(ToHwnd(window), id);
}

// Carries the handler and template id into WM_INITDIALOG. It lives on RunModalDialog's stack,
// which stays in place while the dialog runs.
struct DialogStart {
  DialogHandler* handler;
  int templateId;
};

// Dialogs open right now, oldest first: the newest one owns message boxes and nested dialogs
// that name no owner, as the framework's "main window" would.
std::mutex g_openMutex;
// Guarded by g_openMutex, because dialogs may run on several threads and workers look for an owner
// here.
std::vector<HWND> g_open;
// Incremented before use, so the first dialog gets 1 and 0 stays free to mean a window without a
// serial.
std::atomic<long> g_serial{0};

void RegisterOpen(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  g_open.push_back(hwnd);
}

// Removes by value, not from the end, since dialogs on different threads can close in any order.
void UnregisterOpen(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  g_open.erase(std::remove(g_open.begin(), g_open.end(), hwnd), g_open.end());
}

// May return a dialog of another thread, or null when none is open.
HWND NewestOpenDialog() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  if (g_open.empty()) return nullptr;
  return g_open.back();
}

// A nested dialog is owned by a dialog of its own thread only: owners on other threads would
// tie the two threads' input together.
HWND NewestOpenDialogOfThisThread() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  const DWORD thread = GetCurrentThreadId();
  // Walks from newest to oldest. With A open on thread 1 and then B on thread 2, a call on thread
  // 1 gets A.
  for (auto it = g_open.rbegin(); it != g_open.rend(); ++it) {
    if (GetWindowThreadProcessId(*it, nullptr) == thread) return *it;
  }
  return nullptr;
}

// Timers started and not yet fired; WM_TIMER of any other id is not ours to deliver.
std::mutex g_timerMutex;
// Guarded by g_timerMutex. A window and id pair appears at most once, as StartTimer checks before
// it adds one.
std::vector<std::pair<HWND, UINT_PTR>> g_timers;

// Claims a started timer: true for the one call that removes the entry. Windows timers repeat, so
// killing it here is what makes them one-shot. A WM_TIMER already on its way finds no entry later
// and is dropped.
bool TakeTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  const auto it = std::find(g_timers.begin(), g_timers.end(), std::make_pair(hwnd, id));
  if (it == g_timers.end()) return false;
  g_timers.erase(it);
  KillTimer(hwnd, id);
  return true;
}

// Returns a copy, so callers can take or fire timers while they walk the list, without holding the
// mutex.
std::vector<UINT_PTR> TimersOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  std::vector<UINT_PTR> ids;
  for (const auto& [owner, id] : g_timers) {
    if (owner == hwnd) ids.push_back(id);
  }
  return ids;
}

// The entry is taken before the handler runs, so the handler may start the same id again. The
// mutex is free by then, which lets it call StartTimer without a deadlock.
void FireTimer(HWND hwnd, UINT_PTR id) {
  if (!TakeTimer(hwnd, id)) return;
  auto* handler = reinterpret_cast<DialogHandler*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  intptr_t result = 0;
  if (handler != nullptr) handler->HandleMessage(kWmTimer, id, 0, &result);
}

// Guards both hooks, which one thread may set while another is about to show a dialog.
std::mutex g_hookMutex;
MessageBoxHook g_messageBoxHook;
SaveAsHook g_saveAsHook;

// Writes a numeric resource id in the text form that LoadImageW accepts: 101 becomes "#101".
// Returning FALSE stops the enumeration after the first name.
BOOL CALLBACK TakeFirstName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
  auto* first = reinterpret_cast<std::wstring*>(found);
  *first = IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : std::wstring(name);
  return FALSE;
}

// The program's icon is the first icon group in its resources, as Explorer shows it, so this
// file needs no resource number of the program's.
HICON AppIcon(bool small) {
  // Looked up once, on the first call, and then shared by later calls from any thread.
  static const std::wstring name = [] {
    std::wstring first;
    // The return value is not used, because a callback that stops early makes the call report
    // failure. An empty name is what tells that there is no icon.
    EnumResourceNamesW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, TakeFirstName,
                       reinterpret_cast<LONG_PTR>(&first));
    return first;
  }();
  if (name.empty()) return nullptr;
  const int cx = GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
  const int cy = GetSystemMetrics(small ? SM_CYSMICON : SM_CYICON);
  // LR_SHARED leaves the icon with the system: callers must not destroy it, and repeated loads do
  // not pile up handles.
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), name.c_str(), IMAGE_ICON, cx, cy, LR_SHARED));
}

// The message boxes' caption: the executable's name without its extension.
std::wstring AppName() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  // Searched after the folders are gone, so a dot in a folder name does no harm.
  // "C:\my.dir\tool.v2.exe" becomes "tool.v2.exe" and then "tool.v2".
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.erase(dot);
  return name;
}

// Deals with the two messages that belong to this layer. handled is separate from the return
// value, so that the caller knows whether to offer the message to the dialog's handler.
INT_PTR HandleRegisteredMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  if (message == win32::SyncMessage()) {
    // Pending timers fire now, even if their delay is not over, and before the event is set, so
    // the waiting thread sees their results. A timer that its own handler starts again is not in
    // the copied list a second time, so the loop ends.
    for (UINT_PTR id : TimersOf(hwnd)) FireTimer(hwnd, id);
    SetEvent(reinterpret_cast<HANDLE>(lParam));
    return TRUE;
  }
  // Arrives when EndDialog was called from another thread. The result survives the trip through
  // wParam with its sign: -1 comes back as -1.
  if (message == win32::EndDialogMessage()) {
    ::EndDialog(hwnd, static_cast<INT_PTR>(wParam));
    return TRUE;
  }
  *handled = false;
  return FALSE;
}

// Returning FALSE hands a message to the default dialog handling. Messages that come before
// WM_INITDIALOG find no handler stored yet and take that route.
INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    const auto* start = reinterpret_cast<const DialogStart*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(start->handler));
    SetPropW(hwnd, win32::kTemplateProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(start->templateId)));
    SetPropW(hwnd, win32::kSerialProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(++g_serial)));
    // Registered before the handler runs, so a message box or nested dialog opened during creation
    // already finds this one as its owner.
    RegisterOpen(hwnd);
    start->handler->HandleCreate(ToHandle(hwnd));
    // TRUE lets the system focus the first suitable control; FALSE keeps the focus that the
    // handler has set.
    return start->handler->HandleInit() ? TRUE : FALSE;
  }
  auto* handler = reinterpret_cast<DialogHandler*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (handler == nullptr) return FALSE;

  switch (message) {
    case WM_COMMAND:
      // Clicks, Enter (IDOK) and Esc (IDCANCEL) all arrive as BN_CLICKED; edit notifications do not.
      if (HIWORD(wParam) != BN_CLICKED) return FALSE;
      handler->HandleCommand(LOWORD(wParam));
      return TRUE;
    case WM_PAINT: {
      const bool minimized = IsIconic(hwnd) != FALSE;
      handler->HandlePaint(minimized);
      // A normal window still needs the default painting, which also marks it as painted. For a
      // minimized one the handler has drawn the icon itself.
      if (!minimized) return FALSE;
      // If the handler drew nothing, the area would stay invalid and WM_PAINT would keep coming
      // back.
      ValidateRect(hwnd, nullptr);
      return TRUE;
    }
    case WM_QUERYDRAGICON: {
      IconHandle icon = handler->HandleQueryDragIcon();
      // This is one of the few messages whose answer is the dialog procedure's own return value,
      // so DWLP_MSGRESULT is not used.
      return reinterpret_cast<INT_PTR>(icon != nullptr ? reinterpret_cast<HICON>(icon) : AppIcon(false));
    }
    case WM_TIMER:
      FireTimer(hwnd, wParam);
      return TRUE;
    case WM_DESTROY:
      // Timers and the open list are cleared while the handle is still valid, as Windows can give
      // the same value to a later window. FALSE lets the default destruction go on.
      for (UINT_PTR id : TimersOf(hwnd)) TakeTimer(hwnd, id);
      UnregisterOpen(hwnd);
      RemovePropW(hwnd, win32::kTemplateProp);
      RemovePropW(hwnd, win32::kSerialProp);
      return FALSE;
    default:
      break;
  }
  // System messages stop here. The exception is WM_TIMER, which reaches HandleMessage through
  // FireTimer. Registered message numbers start at 0xC000 and so pass this test.
  if (message < WM_USER) return FALSE;
  bool handled = false;
  const INT_PTR registered = HandleRegisteredMessage(hwnd, message, wParam, lParam, &handled);
  if (handled) return registered;
  intptr_t result = 0;
  if (!handler->HandleMessage(message, wParam, lParam, &result)) return FALSE;
  // For these messages the return value says just that the message was handled; the result itself
  // travels in this slot. It is set last, because a nested message could overwrite it.
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

// Joins the thread to a single-threaded apartment for one scope. A successful call has to be
// balanced, even if COM was already initialised; a failed one, as on a thread in another apartment
// model, must not be.
struct ComApartment {
  ComApartment() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (ok) CoUninitialize();
  }
  bool ok;
};

struct FilterPair {
  std::wstring name;
  std::wstring spec;
};

// "PDF Document (*.pdf)|*.pdf||" -> {"PDF Document (*.pdf)", "*.pdf"}; stops at the empty name.
std::vector<FilterPair> ParseMfcFilter(const std::wstring& filter) {
  std::vector<std::wstring> parts;
  size_t begin = 0;
  // The end position itself is allowed, so a closing bar yields one last empty part. "A|*.a||"
  // splits into "A", "*.a", "" and "", and the pair loop stops at the empty name.
  while (begin <= filter.size()) {
    const size_t bar = filter.find(L'|', begin);
    if (bar == std::wstring::npos) {
      parts.push_back(filter.substr(begin));
      break;
    }
    parts.push_back(filter.substr(begin, bar - begin));
    begin = bar + 1;
  }
  std::vector<FilterPair> pairs;
  // A name with no pattern after it is dropped: "A" alone gives no pairs.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    pairs.push_back({parts[i], parts[i + 1]});
  }
  return pairs;
}

}  // namespace

// Registers the control classes, progress bars among them. Call it before the first dialog, since
// a template that uses an unregistered class cannot be created.
void InitCommonControls() {
  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
}

// The dialogs come from the program's resources.
void SetDialogTemplateLookup(DialogTemplateLookup) {}

// Blocks in the dialog's own message loop until EndDialog. A null handler gives -1, the same value
// as a dialog that could not be created. Without an owner, the newest dialog of this thread
// becomes the parent and is disabled meanwhile.
int RunModalDialog(int templateId, DialogHandler* handler, WindowHandle owner) {
  if (handler == nullptr) return -1;
  DialogStart start = {handler, templateId};
  HWND parent = owner != nullptr ? ToHwnd(owner) : NewestOpenDialogOfThisThread();
  const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId), parent, DialogProc,
                                         reinterpret_cast<LPARAM>(&start));
  return static_cast<int>(result);
}

// On the dialog's own thread it takes effect when the current message is done. From another thread
// the request is posted, so messages posted earlier are handled first.
void EndDialog(WindowHandle window, int result) {
  HWND hwnd = ToHwnd(window);
  if (hwnd == nullptr) return;
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
    ::EndDialog(hwnd, result);
    return;
  }
  PostMessageW(hwnd, win32::EndDialogMessage(), static_cast<WPARAM>(result), 0);
}

bool PostWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  return PostMessageW(ToHwnd(window), message, wParam, lParam) != FALSE;
}

void StartTimer(WindowHandle window, uintptr_t id, unsigned delayMs) {
  HWND hwnd = ToHwnd(window);
  // Delays below the system minimum are raised to it, so 0 does not fire at once. Setting a
  // running id replaces its timer and restarts the delay.
  if (hwnd == nullptr || SetTimer(hwnd, id, std::max<UINT>(delayMs, USER_TIMER_MINIMUM), nullptr) == 0) return;
  std::lock_guard<std::mutex> lock(g_timerMutex);
  // A restarted id is already listed, and a second entry would let it fire twice. Adding it after
  // SetTimer is fine, because the timer message waits for this same thread's loop.
  if (std::find(g_timers.begin(), g_timers.end(), std::make_pair(hwnd, UINT_PTR{id})) == g_timers.end()) {
    g_timers.emplace_back(hwnd, id);
  }
}

void StopTimer(WindowHandle window, uintptr_t id) { TakeTimer(ToHwnd(window), id); }

bool HasItem(WindowHandle window, int id) { return Item(window, id) != nullptr; }

void SetTitle(WindowHandle window, const std::wstring& text) { SetWindowTextW(ToHwnd(window), text.c_str()); }

// Serves controls as well, through GetItemText.
std::wstring GetTitle(WindowHandle window) {
  HWND hwnd = ToHwnd(window);
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd, text.data(), length + 1);
  // The reported length can be larger than the real text, so the string is cut to what was copied,
  // which also drops the closing zero.
  text.resize(static_cast<size_t>(std::max(copied, 0)));
  return text;
}

void SetItemText(WindowHandle window, int id, const std::wstring& text) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  SetWindowTextW(item, text.c_str());
}

std::wstring GetItemText(WindowHandle window, int id) {
  HWND item = Item(window, id);
  if (item == nullptr) return std::wstring();
  return GetTitle(ToHandle(item));
}

void AppendItemText(WindowHandle window, int id, const std::wstring& text) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  // Typed-text limit (30,000 characters by default) would silently cut a long status log.
  SendMessageW(item, EM_SETLIMITTEXT, 0, 0);
  const int length = GetWindowTextLengthW(item);
  // EM_REPLACESEL raises the modify flag as a user's edit would; the program's append must not.
  const LRESULT modified = SendMessageW(item, EM_GETMODIFY, 0, 0);
  // An empty selection at the end turns the replace into an append. A selection the user had made
  // is lost.
  SendMessageW(item, EM_SETSEL, length, length);
  SendMessageW(item, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(item, EM_SETMODIFY, modified != 0 ? TRUE : FALSE, 0);
}

bool IsItemTextModified(WindowHandle window, int id) {
  HWND item = Item(window, id);
  return item != nullptr && SendMessageW(item, EM_GETMODIFY, 0, 0) != 0;
}

void EnableItem(WindowHandle window, int id, bool enabled) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  EnableWindow(item, enabled ? TRUE : FALSE);
}

bool IsItemEnabled(WindowHandle window, int id) {
  HWND item = Item(window, id);
  return item != nullptr && IsWindowEnabled(item) != FALSE;
}

void ShowItem(WindowHandle window, int id, bool visible) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  ShowWindow(item, visible ? SW_SHOW : SW_HIDE);
}

bool IsItemVisible(WindowHandle window, int id) {
  HWND item = Item(window, id);
  // The control's own flag: a control counts as shown even before its dialog is.
  return item != nullptr && (GetWindowLongW(item, GWL_STYLE) & WS_VISIBLE) != 0;
}

void SetCheck(WindowHandle window, int id, bool checked) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  SendMessageW(item, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The third, greyed state of a check box counts as not checked.
bool GetCheck(WindowHandle window, int id) {
  HWND item = Item(window, id);
  return item != nullptr && SendMessageW(item, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SetProgressRange(WindowHandle window, int id, int low, int high) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  // The 32-bit form takes full ints; the older message packs both limits into 16 bits each, too
  // small for a high limit of 100000.
  SendMessageW(item, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}

// The control clamps the position to its current range, so set the range first.
void SetProgressPos(WindowHandle window, int id, int pos) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  SendMessageW(item, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void SetFocusItem(WindowHandle window, int id) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  // The dialog's own way, which also moves the default-button highlight; works from any thread.
  SendMessageW(ToHwnd(window), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
}

void MoveCaretToEnd(WindowHandle window, int id) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  const int length = GetWindowTextLengthW(item);
  SendMessageW(item, EM_SETSEL, length, length);
  // Setting the selection does not scroll by itself.
  SendMessageW(item, EM_SCROLLCARET, 0, 0);
}

void SetPasswordChar(WindowHandle window, int id, wchar_t ch) {
  HWND item = Item(window, id);
  if (item == nullptr) return;
  SendMessageW(item, EM_SETPASSWORDCHAR, static_cast<WPARAM>(ch), 0);
  // Repaints the control, so that text already shown takes on the new character.
  InvalidateRect(item, nullptr, TRUE);
}

wchar_t GetPasswordChar(WindowHandle window, int id) {
  HWND item = Item(window, id);
  if (item == nullptr) return 0;
  return static_cast<wchar_t>(SendMessageW(item, EM_GETPASSWORDCHAR, 0, 0));
}

void Redraw(WindowHandle window) {
  // Paints the window and its controls before it returns, without waiting for the message loop.
  RedrawWindow(ToHwnd(window), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

IconHandle LoadAppIcon() { return reinterpret_cast<IconHandle>(AppIcon(false)); }

void SetIcon(WindowHandle window, IconHandle icon, bool big) {
  SendMessageW(ToHwnd(window), WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

void PaintIconCentered(WindowHandle window, IconHandle icon) {
  HWND hwnd = ToHwnd(window);
  PAINTSTRUCT paint = {};
  HDC dc = BeginPaint(hwnd, &paint);
  SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client = {};
  GetClientRect(hwnd, &client);
  // The added 1 rounds odd gaps up: a client width of 37 and an icon of 32 give (37 - 32 + 1) / 2
  // = 3, while 36 gives 2.
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, reinterpret_cast<HICON>(icon));
  EndPaint(hwnd, &paint);
}

int MessageBoxText(WindowHandle owner, const std::wstring& text, unsigned flags) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // The hook is copied under the lock and called outside it, so it may block or set hooks itself
    // without a deadlock.
    hook = g_messageBoxHook;
  }
  if (hook) return hook(text, flags);
  // Here an owner on another thread is accepted, so a worker's message box still disables the
  // newest dialog.
  HWND parent = owner != nullptr ? ToHwnd(owner) : NewestOpenDialog();
  const std::wstring caption = AppName();
  return MessageBoxW(parent, text.c_str(), caption.c_str(), flags);
}

bool SaveAsDialog(const std::wstring& initialName, const std::wstring& filter, const std::wstring& defaultExtension,
                  std::wstring* fullPath, std::wstring* fileName) {
  SaveAsHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_saveAsHook;
  }
  if (hook) return hook(initialName, defaultExtension, fullPath, fileName);

  // Called from worker threads, which have no apartment of their own yet.
  ComApartment apartment;
  // Declared after the apartment, so the interface is released before COM is shut down on this
  // thread.
  win32::ComPtr<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              dialog.OutVoid()))) {
    return false;
  }
  const std::vector<FilterPair> pairs = ParseMfcFilter(filter);
  std::vector<COMDLG_FILTERSPEC> specs;
  // The specs just point at the strings in pairs, so pairs must stay unchanged until SetFileTypes
  // has been called.
  for (const FilterPair& pair : pairs) specs.push_back({pair.name.c_str(), pair.spec.c_str()});
  if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Adds to the default options: ask before replacing a file, and keep the process's current
  // directory.
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_NOCHANGEDIR);
  if (!defaultExtension.empty()) dialog->SetDefaultExtension(defaultExtension.c_str());
  dialog->SetFileName(initialName.c_str());
  // Cancelling also comes back as a failure code, so false covers both cases and leaves the output
  // strings untouched.
  if (FAILED(dialog->Show(NewestOpenDialog()))) return false;

  win32::ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.Out()))) return false;
  PWSTR path = nullptr;
  // Fails for a chosen item that has no file system path.
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return false;
  const std::wstring chosen(path);
  // The shell allocated this string for the caller; it is freed once chosen holds a copy.
  CoTaskMemFree(path);
  if (fullPath != nullptr) *fullPath = chosen;
  if (fileName != nullptr) {
    const size_t slash = chosen.find_last_of(L"\\/");
    *fileName = slash == std::wstring::npos ? chosen : chosen.substr(slash + 1);
  }
  return true;
}

// An empty hook brings the real message box back. A call that has already copied the previous hook
// still finishes with it.
void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_messageBoxHook = std::move(hook);
}

void SetSaveAsHook(SaveAsHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_saveAsHook = std::move(hook);
}

}  // namespace qrv::ws
