// Win32 process facts: module path, command line (CommandLineToArgvW), ShellExecuteW, ticks, UI language.
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <mutex>

namespace qrv::proc {

namespace {

std::mutex g_wordsMutex;
// Kept apart from the list because an empty list is a valid command line.
bool g_wordsSet = false;
std::vector<std::wstring> g_words;

std::vector<std::wstring> ParseOwnCommandLine() {
  std::vector<std::wstring> words;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return words;
  // Starts at 1 to leave out the program name. The words are copied, since LocalFree releases the
  // whole array.
  for (int i = 1; i < count; ++i) words.emplace_back(argv[i]);
  LocalFree(argv);
  return words;
}

}  // namespace

std::wstring ModulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    // A length equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on, until the path and its terminator fit.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Parses the process's command line on first use unless SetCommandLineWords came first. The caller
// gets a copy, so later changes to the list do not affect it.
std::vector<std::wstring> CommandLineWords() {
  std::lock_guard<std::mutex> lock(g_wordsMutex);
  if (!g_wordsSet) {
    g_words = ParseOwnCommandLine();
    g_wordsSet = true;
  }
  return g_words;
}

void SetCommandLineWords(std::vector<std::wstring> words) {
  std::lock_guard<std::mutex> lock(g_wordsMutex);
  g_words = std::move(words);
  g_wordsSet = true;
}

bool ShellOpen(const std::wstring& file, const std::wstring& parameters) {
  const wchar_t* params = parameters.empty() ? nullptr : parameters.c_str();
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", file.c_str(), params, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32; the HINSTANCE is not a real module handle.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

uint64_t TickCount64() { return GetTickCount64(); }

uint16_t UserDefaultUILanguage() { return GetUserDefaultUILanguage(); }

bool RunsAsCardProgram() { return true; }

}  // namespace qrv::proc
