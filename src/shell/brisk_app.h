// The application object and its command-line parser.
#pragma once
#include <cstdint>
#include <string>
#include "platform/dialog_framework.h"

namespace qrv {

class CCustomCommandLineInfo : public CCommandLineInfo {
 public:
  void ParseParam(const std::wstring& param, bool isFlag, bool isLast) override;
  int32_t m_bNewCopy = 0;
  int32_t m_bBatch = 0;
};

class CBriskApp : public CWinAppEx {
 public:
  bool InitInstance() override;
  // 0 for a window the user started; with "b" or "e", how the last update run ended.
  int ExitInstance() override { return exitStatus_; }

 private:
  int exitStatus_ = 0;
};

// The program's words as it reads them; the console front end asks too, before the window opens.
CCustomCommandLineInfo ReadBriskCommandLine();

// What the backend's entry point runs: the one application object's whole life.
int RunBriskApplication();

}  // namespace qrv
