// The Windows program's entry point. The command line is split where it is read (process.cpp).
#include <windows.h>

#include "shell/brisk_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return qrv::RunBriskApplication(); }
