// The Windows program's entry point: command-line words from CommandLineToArgvW, then the application.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/brisk_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::wstring> words;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv != nullptr) {
    for (int i = 1; i < count; ++i) words.emplace_back(argv[i]);
    LocalFree(argv);
  }
  qrv::proc::SetCommandLineWords(std::move(words));
  return RunBriskApplication();
}
