/*
 * Turns the command-line words into start flags on the main dialog, runs it modally and keeps the
 * result of an automatic run as the exit status.
 */
#include "shell/brisk_app.h"

#include "platform/window.h"
#include "shell/brisk_dlg.h"

namespace qrv {

void CCustomCommandLineInfo::ParseParam(const std::wstring& param, bool, bool) {
  // Whether a '/' or '-' was stripped does not matter: "/b", "-b" and "b" all count.
  if (param == L"b") {
    m_bBatch = 1;
    return;
  }
  if (param == L"e") m_bNewCopy = 1;
}

bool CBriskApp::InitInstance() {
  ws::InitCommonControls();
  CBriskDlg dialog;
  SetMainWindow(&dialog);
  const CCustomCommandLineInfo commandLine = ReadBriskCommandLine();
  // "e" and "b" may be combined. The flags must be set before DoModal, because OnInitDialog acts
  // on them.
  if (commandLine.m_bNewCopy != 0) {
    dialog.m_bFinishReplacement = true;
    dialog.m_bAutoStart = true;
  }
  if (commandLine.m_bBatch != 0) {
    dialog.m_bAutoStart = true;
    dialog.m_bBatch = true;
  }
  dialog.DoModal();
  if (dialog.m_bAutoStart) exitStatus_ = dialog.LastRunStatus();
  // The dialog is a local, so its registration ends before it does.
  SetMainWindow(nullptr);
  return false;
}

CCustomCommandLineInfo ReadBriskCommandLine() {
  CCustomCommandLineInfo commandLine;
  ParseCommandLine(commandLine);
  return commandLine;
}

int RunBriskApplication() {
  CBriskApp app;
  return RunApplication(app);
}

}  // namespace qrv
