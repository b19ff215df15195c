// What the window backend and the test driver share about open dialogs: window properties and
// the private messages the driver sends to reach a dialog's user-interface thread.
#pragma once
#include <windows.h>

namespace qrv::win32 {

// Window properties every dialog made by RunModalDialog carries.
constexpr const wchar_t* kTemplateProp = L"qrv.template";
constexpr const wchar_t* kSerialProp = L"qrv.serial";

// lParam is an event handle the dialog sets once every message posted before it has been handled.
inline UINT SyncMessage() { return RegisterWindowMessageW(L"qrv.sync"); }
// wParam is the dialog's result; lets other threads end a dialog on its own thread.
inline UINT EndDialogMessage() { return RegisterWindowMessageW(L"qrv.end-dialog"); }

}  // namespace qrv::win32
