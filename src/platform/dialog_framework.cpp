/*
 * Runs dialogs on top of the ws window layer. DoModal passes the dialog to ws::RunModalDialog as
 * its handler; OnInitDialog fills the controls from the members, and OnOK reads them back before
 * it ends the dialog, while OnCancel ends it without reading them. The DDX functions work in both
 * directions, chosen by CDataExchange::Saving, so one DoDataExchange override serves both.
 */
#include "platform/dialog_framework.h"

#include <cassert>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace qrv {

void DDX_Text(CDataExchange* dx, int id, std::wstring& value) {
  if (dx->Saving()) {
    value = ws::GetItemText(dx->Window(), id);
    return;
  }
  // Setting an unchanged text still repaints the control; a refresh per status line must not.
  if (ws::GetItemText(dx->Window(), id) == value) return;
  ws::SetItemText(dx->Window(), id, value);
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  if (dx->Saving()) {
    value = ws::GetCheck(dx->Window(), id) ? 1 : 0;
    return;
  }
  ws::SetCheck(dx->Window(), id, value != 0);
}

void DDX_Radio(CDataExchange* dx, std::initializer_list<int> ids, int& value) {
  if (dx->Saving()) {
    // Stays -1 when no button is checked; with the second of three checked, the loop stops at
    // index 1. Written back, -1 matches no index and clears the whole group.
    value = -1;
    int index = 0;
    for (int id : ids) {
      if (ws::GetCheck(dx->Window(), id)) {
        value = index;
        break;
      }
      ++index;
    }
    return;
  }
  int index = 0;
  for (int id : ids) ws::SetCheck(dx->Window(), id, index++ == value);
}

void DDX_Control(CDataExchange* dx, int id, CProgressCtrl& control) { control.Attach(dx->Window(), id); }
void DDX_Control(CDataExchange* dx, int id, CEdit& control) { control.Attach(dx->Window(), id); }

int CDialog::DoModal(WindowHandle owner) {
  const int result = ws::RunModalDialog(templateId_, this, owner);
  // The handle is dead once the modal run returns; with null here, a later UpdateData returns
  // false instead of using it.
  window_ = nullptr;
  return result;
}

bool CDialog::UpdateData(bool saveAndValidate) {
  if (window_ == nullptr) return false;
  CDataExchange dx(window_, saveAndValidate);
  DoDataExchange(&dx);
  return true;
}

void CDialog::EndDialog(int result) { ws::EndDialog(window_, result); }

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(kIdOk);
}

void CDialog::OnCancel() { EndDialog(kIdCancel); }

void CDialog::OnPaint(bool) {}

// OnCommand is asked first, even for OK and Cancel, so an override that returns true for kIdOk
// keeps OnOK from running.
void CDialog::HandleCommand(int id) {
  if (OnCommand(id)) return;
  if (id == kIdOk) {
    OnOK();
    return;
  }
  if (id == kIdCancel) OnCancel();
}

void ParseCommandLine(CCommandLineInfo& info) {
  const std::vector<std::wstring> words = proc::CommandLineWords();
  for (size_t i = 0; i < words.size(); ++i) {
    std::wstring word = words[i];
    const bool isFlag = !word.empty() && (word[0] == L'/' || word[0] == L'-');
    if (isFlag) word.erase(0, 1);
    info.ParseParam(word, isFlag, i + 1 == words.size());
  }
}

int RunApplication(CWinAppEx& app) {
  const bool wantsMessageLoop = app.InitInstance();
  assert(!wantsMessageLoop);
  (void)wantsMessageLoop;
  return app.ExitInstance();
}

int AfxMessageBox(const std::wstring& text, unsigned flags) { return ws::MessageBoxText(nullptr, text, flags); }

bool AfxBeginThread(std::function<void()> body) {
  try {
    // Nobody can join a detached thread, so whatever body refers to must outlive it. The catch
    // covers only a failed start: an exception leaving body itself ends the process.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace qrv
