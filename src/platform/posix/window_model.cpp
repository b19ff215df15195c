// posix backend: the headless window system's control model and dialog rules: what each control
// holds, what a click, a key or typing does to it, and painting as a record.
#include <algorithm>

#include "platform/dialog_template.h"
#include "platform/posix/headless.h"
#include "platform/posix/headless_model.h"
#include "platform/text.h"
#include "platform/window.h"

namespace qrv {

namespace headless_model {

// Guards g_windows and what the models hold about controls, focus, title and painting. It is not
// recursive, so handlers and observers, which may call the ws functions, are called only after it
// is released.
std::mutex g_modelMutex;
// Held by unique_ptr so that the raw pointers handed out as window handles stay valid when the
// vector grows.
std::vector<std::unique_ptr<NativeWindow>> g_windows;

namespace {

constexpr wchar_t kDefaultPasswordChar = L'\u25CF';
// Dialog units to pixels for an 8 point "MS Shell Dlg" at 96 DPI.
constexpr int kBaseUnitX = 6;
// Four horizontal units make 6 pixels and eight vertical units make 13, so a 100 by 40 unit dialog
// is 150 by 65 pixels.
constexpr int kBaseUnitY = 13;
constexpr int kIconSize = 32;

// Separate from g_modelMutex, so replacing or copying the observer never waits for work on the
// model.
std::mutex g_observerMutex;
headless::TextObserver g_textObserver;

headless::TextObserver CopyTextObserver() {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  return g_textObserver;
}

// Caret and selection positions are built from this count, not from text.size(); the two must not
// be mixed, as they can differ where wchar_t is wider than 16 bits.
int TextLength(const std::wstring& text) { return static_cast<int>(Utf16Length(text)); }

// Keeps units in step with text, which later caret moves rely on. The caller holds g_modelMutex
// and sets the selection and the modified flag itself.
void AssignText(Control* control, const std::wstring& text) {
  control->text = text;
  control->units = TextLength(text);
}

// Call without g_modelMutex held, as the observer may read the control back. For an append, the
// text passed is just the added piece.
void NotifyText(NativeWindow* window, int id, const std::wstring& text, bool appended) {
  const headless::TextObserver observer = CopyTextObserver();
  if (observer) observer(window, id, text, appended);
}

// Input reaches a dialog only while it runs and no dialog it owns is in front of it.
bool AcceptsInput(NativeWindow* window) { return window->ready && !window->ended && window->inputBlocked == 0; }

bool IsButton(ControlKind kind) {
  return kind == ControlKind::kPushButton || kind == ControlKind::kDefPushButton ||
         kind == ControlKind::kAutoCheckBox || kind == ControlKind::kAutoRadioButton;
}

// An auto radio button's group runs from the nearest control with the group style at or before
// it to the next control with that style.
void CheckRadioInGroup(NativeWindow* window, size_t index) {
  std::vector<Control>& controls = window->controls;
  size_t first = index;
  while (first > 0 && (controls[first].style & kStyleGroup) == 0) --first;
  for (size_t i = first; i < controls.size(); ++i) {
    // The start itself may carry the group style, hence i > first. With radios at 3 (group style),
    // 4 and 5 and the next group at 6, a click on 5 scans from 3, clears 3 and 4, checks 5 and
    // stops at 6.
    if (i > first && (controls[i].style & kStyleGroup) != 0) break;
    if (controls[i].kind == ControlKind::kAutoRadioButton) controls[i].checked = i == index;
  }
}

}  // namespace

// The caller holds g_modelMutex while it uses the pointer. Accepting a null window spares most
// callers their own test. If ids repeat, the first control in template order is found.
Control* FindControl(NativeWindow* window, int id) {
  if (window == nullptr) return nullptr;
  for (Control& control : window->controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

// Must run on the thread that will pump the dialog, because uiThread and the queue are taken from
// the caller. The layout must not be null and is kept by pointer, so it has to outlive the model;
// PaintIconCentered reads it later.
NativeWindow* CreateModel(int templateId, const DialogTemplate* layout, DialogHandler* handler) {
  auto window = std::make_unique<NativeWindow>();
  window->templateId = templateId;
  window->layout = layout;
  window->handler = handler;
  window->uiThread = std::this_thread::get_id();
  window->queue = ThreadQueue();
  for (const ControlTemplate& item : layout->controls) {
    Control control;
    control.id = item.id;
    control.kind = item.kind;
    control.style = item.style;
    if (item.kind == ControlKind::kEdit && (item.style & kStylePassword) != 0)
      control.passwordChar = kDefaultPasswordChar;
    // Template order is kept, since the first tab stop and the extent of radio groups depend on
    // it.
    window->controls.push_back(control);
  }
  // The model is filled in without the lock, as no other thread can reach it before it joins
  // g_windows.
  std::lock_guard<std::mutex> lock(g_modelMutex);
  g_windows.push_back(std::move(window));
  return g_windows.back().get();
}

// Runs after HandleInit, so controls disabled or hidden there are passed over. If none qualifies,
// focusId stays unchanged.
void SetFocusToFirstTabStop(NativeWindow* window) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  for (const Control& control : window->controls) {
    if ((control.style & kStyleTabStop) == 0 || !control.enabled || !control.visible) continue;
    window->focusId = control.id;
    return;
  }
}

// A count, not a flag, because one window can own several dialogs: with two open it is 2, and
// closing one leaves 1, so input stays blocked. Each +1 needs its -1.
void SetBlocked(NativeWindow* window, int delta) {
  if (window == nullptr) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  window->inputBlocked += delta;
}

}  // namespace headless_model

using namespace headless_model;

namespace ws {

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
    // Identical text leaves the selection alone and is not reported to the observer.
    if (control->text == text) return;
    AssignText(control, text);
    control->selStart = 0;
    control->selEnd = 0;
  }
  // Outside the block above, so that the observer runs with the model unlocked.
  NotifyText(window, id, text, false);
}

std::wstring GetItemText(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control == nullptr ? std::wstring() : control->text;
}

// Leaves the modified flag as it was, unlike SetItemText and DoType. Empty text neither moves the
// caret nor reaches the observer.
void AppendItemText(WindowHandle window, int id, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    Control* control = FindControl(window, id);
    if (control == nullptr || text.empty()) return;
    control->text += text;
    // Adds only the new piece's length instead of recounting the whole text: 5 units plus 3 puts
    // the caret at 8.
    control->units += TextLength(text);
    control->selStart = control->selEnd = control->units;
  }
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

// Changes this one control: unlike a click, it neither clears the other radio buttons of a group
// nor calls HandleCommand.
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

// Leaves pos as it is; only SetProgressPos fits a position into the range.
void SetProgressRange(WindowHandle window, int id, int low, int high) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control == nullptr) return;
  control->low = low;
  control->high = high;
}

// With a range of 0 to 100, 130 is stored as 100 and -5 as 0, so set the range first.
void SetProgressPos(WindowHandle window, int id, int pos) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control == nullptr) return;
  // A position outside the range goes to the nearest end, as the progress control does.
  control->pos = std::max(control->low, std::min(pos, control->high));
}

// An unknown id keeps the old focus. Whether the control is enabled or visible is not checked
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

void SetPasswordChar(WindowHandle window, int id, wchar_t ch) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  Control* control = FindControl(window, id);
  if (control != nullptr) control->passwordChar = ch;
}

// 0 also comes back for an unknown control or a null window.
wchar_t GetPasswordChar(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  return control == nullptr ? 0 : control->passwordChar;
}

IconHandle LoadAppIcon() {
  // The model has no pixels: one token stands for the application icon.
  static int appIcon = 0;
  // The address of the static is unique and never null, which lets SetIcon recognize the icon by
  // comparison.
  return reinterpret_cast<IconHandle>(&appIcon);
}

void SetIcon(WindowHandle window, IconHandle icon, bool big) {
  if (window == nullptr || icon != LoadAppIcon()) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  if (big) window->paint.appIconSet = true;
}

// The count grows with each call, while the position is that of the latest paint.
void PaintIconCentered(WindowHandle window, IconHandle icon) {
  if (window == nullptr || icon == nullptr) return;
  std::lock_guard<std::mutex> lock(g_modelMutex);
  // Multiplying before dividing keeps the fraction longer: 5 units give 30 / 4 = 7 pixels, not 5.
  const int clientWidth = window->layout->width * kBaseUnitX / 4;
  const int clientHeight = window->layout->height * kBaseUnitY / 8;
  window->paint.iconPaints += 1;
  window->paint.iconLeft = (clientWidth - kIconSize + 1) / 2;
  // The + 1 rounds an odd remainder up: for a height of 163, (163 - 32 + 1) / 2 is 66, where plain
  // division would give 65.
  window->paint.iconTop = (clientHeight - kIconSize + 1) / 2;
}

}  // namespace ws

namespace headless {

// An empty function turns reporting off. A thread that has already copied the old observer may
// still call it once after this returns.
void SetTextObserver(TextObserver observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_textObserver = std::move(observer);
}

int TemplateIdOf(WindowHandle window) { return window == nullptr ? 0 : window->templateId; }

// Conditions are checked at the time of dispatch, so a click queued before the control was
// disabled has no effect.
void DoClick(WindowHandle window, int id) {
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    Control* control = FindControl(window, id);
    if (control == nullptr || !control->enabled || !control->visible) return;
    if (control->kind == ControlKind::kEdit) window->focusId = id;
    // An edit control takes the focus and stops here; only the button kinds go on to
    // HandleCommand.
    if (!IsButton(control->kind)) return;
    // The new state is stored before HandleCommand, so the handler reads it with GetCheck.
    if (control->kind == ControlKind::kAutoCheckBox) control->checked = !control->checked;
    if (control->kind == ControlKind::kAutoRadioButton) {
      CheckRadioInGroup(window, static_cast<size_t>(control - window->controls.data()));
    }
  }
  window->handler->HandleCommand(id);
}

// Any key but Enter sends kIdCancel. Enter sends the id of the first default button, or kIdOk if
// the dialog has none; neither fallback requires a control with that id.
void DoKey(WindowHandle window, Key key) {
  if (window == nullptr) return;
  int command = kIdCancel;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    if (key == Key::kEnter) {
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

// Replaces the whole text rather than inserting at the caret. Unlike SetItemText, it notifies even
// when the text is the same, and it marks the control as modified.
void DoType(WindowHandle window, int id, const std::wstring& text) {
  if (window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (!AcceptsInput(window)) return;
    Control* control = FindControl(window, id);
    if (control == nullptr || control->kind != ControlKind::kEdit) return;
    if (!control->enabled || !control->visible || (control->style & kStyleReadOnly) != 0) return;
    window->focusId = id;
    AssignText(control, text);
    control->selStart = control->selEnd = control->units;
    control->modified = true;
  }
  NotifyText(window, id, text, false);
}

ProgressState Progress(WindowHandle window, int id) {
  std::lock_guard<std::mutex> lock(g_modelMutex);
  const Control* control = FindControl(window, id);
  if (control == nullptr) return {};
  return ProgressState{control->low, control->high, control->pos};
}

// Both pointers must be valid, as they are written even when the control is not found.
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

// Returns a copy, so the record does not change while the caller examines it.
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
  // Called after the model lock is released, so the two mutexes are never held together here.
  // Dispatch reads minimized when it paints, so two quick changes may give one paint with the last
  // state.
  RequestPaint(window);
}

}  // namespace headless

}  // namespace qrv
