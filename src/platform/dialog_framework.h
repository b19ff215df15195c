// The small dialog framework the dialogs are written in: the MFC names and behaviours the
// program relies on (modal dialogs with data exchange, progress and edit controls, the
// application object, the command-line walk, message boxes, worker threads), no more.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include "platform/window.h"

namespace qrv {

class CDataExchange {
 public:
  CDataExchange(WindowHandle window, bool saveAndValidate) : window_(window), save_(saveAndValidate) {}
  WindowHandle Window() const { return window_; }
  bool Saving() const { return save_; }  // true: controls to members

 private:
  WindowHandle window_;
  bool save_;
};

class CProgressCtrl {
 public:
  void Attach(WindowHandle window, int id) { window_ = window, id_ = id; }
  void SetRange(int low, int high) const { ws::SetProgressRange(window_, id_, low, high); }
  void SetPos(int pos) const { ws::SetProgressPos(window_, id_, pos); }

 private:
  WindowHandle window_ = nullptr;
  int id_ = 0;
};

class CEdit {
 public:
  void Attach(WindowHandle window, int id) { window_ = window, id_ = id; }
  void CaretToEnd() const { ws::MoveCaretToEnd(window_, id_); }
  void SetPasswordChar(wchar_t ch) const { ws::SetPasswordChar(window_, id_, ch); }
  wchar_t GetPasswordChar() const { return ws::GetPasswordChar(window_, id_); }
  void SetWindowText(const std::wstring& text) const { ws::SetItemText(window_, id_, text); }
  std::wstring GetWindowText() const { return ws::GetItemText(window_, id_); }
  void EnableWindow(bool enabled) const { ws::EnableItem(window_, id_, enabled); }
  int Id() const { return id_; }

 private:
  WindowHandle window_ = nullptr;
  int id_ = 0;
};

void DDX_Text(CDataExchange* dx, int id, std::wstring& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
// `ids` is the radio group in order; the value is the index of the checked one, -1 for none.
void DDX_Radio(CDataExchange* dx, std::initializer_list<int> ids, int& value);
void DDX_Control(CDataExchange* dx, int id, CProgressCtrl& control);
void DDX_Control(CDataExchange* dx, int id, CEdit& control);

class CDialog : public DialogHandler {
 public:
  explicit CDialog(int templateId) : templateId_(templateId) {}
  virtual int DoModal(WindowHandle owner = nullptr);
  WindowHandle GetSafeHwnd() const { return window_; }
  // true: controls to members; false: members to controls.
  bool UpdateData(bool saveAndValidate = true);
  void EndDialog(int result);

 protected:
  virtual bool OnInitDialog();
  virtual void DoDataExchange(CDataExchange*) {}
  virtual void OnOK();
  virtual void OnCancel();
  // A command other than IDOK / IDCANCEL; false leaves it unhandled.
  virtual bool OnCommand(int) { return false; }
  // A posted message; false leaves it unhandled.
  virtual bool OnWindowMessage(unsigned, uintptr_t, intptr_t, intptr_t*) { return false; }
  virtual void OnPaint(bool minimized);
  virtual IconHandle OnQueryDragIcon() { return nullptr; }

  // DialogHandler
  void HandleCreate(WindowHandle window) override { window_ = window; }
  bool HandleInit() override { return OnInitDialog(); }
  void HandleCommand(int id) override;
  bool HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override {
    return OnWindowMessage(message, wParam, lParam, result);
  }
  void HandlePaint(bool minimized) override { OnPaint(minimized); }
  IconHandle HandleQueryDragIcon() override { return OnQueryDragIcon(); }

 private:
  int templateId_;
  WindowHandle window_ = nullptr;
};

class CCommandLineInfo {
 public:
  virtual ~CCommandLineInfo() = default;
  virtual void ParseParam(const std::wstring& param, bool isFlag, bool isLast) = 0;
};

// The platform's walk: each word after the program name, one leading '/' or '-' stripped.
void ParseCommandLine(CCommandLineInfo& info);

class CWinAppEx {
 public:
  virtual ~CWinAppEx() = default;
  // A dialog-based program runs its main dialog here and answers false: it has no message loop
  // of its own to run afterwards.
  virtual bool InitInstance() = 0;
  // The process's exit code, asked once InitInstance is done.
  virtual int ExitInstance() { return 0; }
  void ParseCommandLine(CCommandLineInfo& info) { qrv::ParseCommandLine(info); }
  void SetMainWindow(CDialog* dialog) { mainWindow_ = dialog; }
  CDialog* MainWindow() const { return mainWindow_; }

 private:
  CDialog* mainWindow_ = nullptr;
};

// The one application object's life, run by the backend's entry point: InitInstance, then the
// exit code from ExitInstance. An application that asks for a message loop of its own (true from
// InitInstance) is a programming error here: no part of this program has one.
int RunApplication(CWinAppEx& app);

int AfxMessageBox(const std::wstring& text, unsigned flags = kMbOk);
// Starts a detached worker thread; false when it cannot be started.
bool AfxBeginThread(std::function<void()> body);

}  // namespace qrv
