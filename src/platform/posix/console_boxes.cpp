// posix backend: the console side of the window system's message boxes and Save As dialog, for
// a program with no screen: a box is one line on stderr, Save As asks for a name on the terminal.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "platform/files.h"
#include "platform/posix/headless.h"
#include "platform/text.h"
#include "platform/window.h"

namespace qrv {

namespace {

std::mutex g_hookMutex;
ws::MessageBoxHook g_messageBoxHook;
ws::SaveAsHook g_saveAsHook;
headless::LineReader g_lineReader;

template <typename T>
T CopyHook(const T& hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return hook;
}

std::wstring LastComponent(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool ReadTerminalLine(const std::string& prompt, std::string* line) {
  const headless::LineReader reader = CopyHook(g_lineReader);
  if (reader) return reader(prompt, line);
  if (isatty(STDIN_FILENO) == 0) return false;
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  return static_cast<bool>(std::getline(std::cin, *line));
}

}  // namespace

namespace ws {

int MessageBoxText(WindowHandle, const std::wstring& text, unsigned flags) {
  const MessageBoxHook hook = CopyHook(g_messageBoxHook);
  if (hook) return hook(text, flags);
  // One write, so lines from two threads never mix.
  const std::string line = headless::MessageLine(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kIdOk;
}

bool SaveAsDialog(const std::wstring& initialName, const std::wstring&, const std::wstring& defaultExtension,
                  std::wstring* fullPath, std::wstring* fileName) {
  const SaveAsHook hook = CopyHook(g_saveAsHook);
  if (hook) return hook(initialName, defaultExtension, fullPath, fileName);
  std::string answer;
  const std::string prompt = "Save as [" + WideToUtf8(initialName) + "] (- cancels): ";
  if (!ReadTerminalLine(prompt, &answer)) return false;
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  if (answer == "-") return false;
  std::wstring chosen = answer.empty() ? initialName : Utf8ToWide(answer);
  // As the Windows dialog does: a typed name without any extension gets the default one.
  if (!chosen.empty() && !defaultExtension.empty() && LastComponent(chosen).find(L'.') == std::wstring::npos) {
    chosen += L"." + defaultExtension;
  }
  std::wstring full;
  if (chosen.empty() || !fs::GetFullPath(chosen, &full)) return false;
  const std::wstring name = LastComponent(full);
  if (name.empty()) return false;
  *fullPath = full;
  *fileName = name;
  return true;
}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_messageBoxHook = std::move(hook);
}

void SetSaveAsHook(SaveAsHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_saveAsHook = std::move(hook);
}

}  // namespace ws

namespace headless {

std::string MessageLine(const std::wstring& text) {
  std::wstring plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    plain += text[i];
  }
  return "qrv-i: " + WideToUtf8(plain) + "\n";
}

void SetLineReader(LineReader reader) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_lineReader = std::move(reader);
}

}  // namespace headless

}  // namespace qrv
