// posix backend only: the console front end's pure parts, kept apart from entry.cpp so they can
// be tested: echoing the status box as it grows, the button hint, and reading typed keys.
#pragma once
#include <string>
#include <vector>
#include "platform/window.h"

namespace qrv::console {

// Tracks what has reached the terminal and turns changes into the bytes to write.
class Writer {
 public:
  // The status box's whole new text: only the new part when it extends what was printed,
  // otherwise the new text on a fresh line. "\r\n" becomes "\n".
  std::string Status(const std::wstring& text);
  // What was added to the status box, printed as it comes.
  std::string Append(const std::wstring& added);
  // A line of its own (the button hint, a prompt without its newline when `endLine` is false).
  std::string Line(const std::string& text, bool endLine = true);
  // The terminal's own echo of a typed line has ended the line.
  void MarkLineStart() { atLineStart_ = true; }

 private:
  std::string Emit(std::string bytes);
  std::wstring shown_;  // the status text as printed so far
  bool pendingCr_ = false;  // a "\r" that may still turn out to start a "\r\n"
  bool atLineStart_ = true;
};

// A message box as the console shows it: "qrv-i: " and the text in UTF-8, "\r\n" as "\n",
// one line feed at the end.
std::string MessageLine(const std::wstring& text);

struct HintButton {
  int id = 0;
  std::string key;  // "Enter" for the default button, else one letter or digit
  std::string caption;
};

// The visible, enabled push buttons of `window` from top to bottom, each with its key.
std::vector<HintButton> HintButtons(WindowHandle window);
// "[Enter] Start update  [m] Download user manual  [x] Exit"; empty without buttons.
std::string HintLine(const std::vector<HintButton>& buttons);

enum class InputKind { kNone, kEnter, kEscape, kClick };
struct Input {
  InputKind kind = InputKind::kNone;
  int id = 0;
};
// What a typed line means given the buttons on offer.
Input ParseInput(const std::string& line, const std::vector<HintButton>& buttons);

}  // namespace qrv::console
