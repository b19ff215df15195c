// What tests use to act as a user on a running dialog, on either backend. Every call may come
// from the test's own thread; it is carried out on the dialog's user-interface thread.
#pragma once
#include <string>
#include "platform/window.h"

namespace qrv::ui {

// The newest open dialog made from `templateId`, waiting up to `timeoutMs`; null when none came.
WindowHandle WaitForDialog(int templateId, int timeoutMs = 10000);
// True once the dialog has ended within `timeoutMs`.
bool WaitForClose(WindowHandle window, int timeoutMs = 10000);
// Returns when every message posted to the window so far has been handled and every timer it
// has started has fired (at once, without waiting for its time).
void Sync(WindowHandle window);

// A click as the user makes it: an auto check box toggles, an auto radio button is checked and
// its group's others cleared, then the command reaches the dialog. Disabled or hidden controls
// ignore it, as on screen.
void Click(WindowHandle window, int id);
// Replaces an edit control's whole text as the user's typing would, so the control counts as modified.
void Type(WindowHandle window, int id, const std::wstring& text);
void PressEnter(WindowHandle window);
void PressEscape(WindowHandle window);

std::wstring Title(WindowHandle window);
std::wstring Text(WindowHandle window, int id);
bool Exists(WindowHandle window, int id);
bool Enabled(WindowHandle window, int id);
bool Visible(WindowHandle window, int id);
bool Checked(WindowHandle window, int id);
int ProgressLow(WindowHandle window, int id);
int ProgressHigh(WindowHandle window, int id);
int ProgressPos(WindowHandle window, int id);
int FocusId(WindowHandle window);
// Selection of an edit control, in characters.
void Selection(WindowHandle window, int id, int* start, int* end);
wchar_t PasswordChar(WindowHandle window, int id);

}  // namespace qrv::ui
