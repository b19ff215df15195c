// The running process: its executable, its command line, time, the shell, the UI language.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qrv::proc {

// The executable's full path in Windows form (posix: the card root's drive and the file name).
std::wstring ModulePath();
// The words after the program name.
std::vector<std::wstring> CommandLineWords();
void SetCommandLineWords(std::vector<std::wstring> words);
// Asks the shell to open `file` (an executable is started with `parameters`). True when asked.
bool ShellOpen(const std::wstring& file, const std::wstring& parameters);
void SleepMs(unsigned milliseconds);
uint64_t TickCount64();
uint16_t UserDefaultUILanguage();
// True where this program is the card's own "qrv-i.exe" (Windows), which alone replaces itself
// with a signed copy the server sends; elsewhere that copy is a card file like any other.
bool RunsAsCardProgram();

}  // namespace qrv::proc
