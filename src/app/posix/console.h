// The Linux front end's pure parts, kept apart from entry.cpp so they can be tested:
// echoing the status box as it grows, the button hint, and reading typed keys.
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
  std::wstring shown_;      // the status text as printed so far
  bool pendingCr_ = false;  // a "\r" that may still turn out to start a "\r\n"
  bool atLineStart_ = true;
};

struct HintButton {
  int id = 0;
  std::string key;  // "Enter" for the default button, else one letter or digit
  std::string caption;
};

// The visible, enabled push buttons of `window` from top to bottom, each with its key.
std::vector<HintButton> HintButtons(WindowHandle window);
// "[Enter] Start update  [m] Download user manual  [x] Exit"; empty without buttons.
std::string HintLine(const std::vector<HintButton>& buttons);
// Closes the hint: a key acts only once Enter follows it.
constexpr char kKeyThenEnter[] = "(type a key, then Enter)";
// What a typed line that is no key on offer gets instead of the hint again.
std::string UnknownKeyLine(const std::string& line);

// An edit control, a check box or a radio group of the dialog on screen that can be changed from
// the terminal: its key, then its new value on a line of its own.
enum class FieldKind { kText, kCheck, kChoice };
struct HintField {
  FieldKind kind = FieldKind::kText;
  std::string key;  // one letter no button uses
  std::string label;
  std::string value;                  // as shown: the text (a password masked), "on" / "off", the chosen caption
  std::vector<int> ids;               // the control; for a choice, its radio buttons in order
  std::vector<std::string> captions;  // a choice's options
  bool secret = false;                // a password: its value is read without echo
};

// The enabled, visible fields of `window` in tab order. Single-line edits that can be typed in
// (the multi-line status box is the program's output), check boxes and auto radio groups.
std::vector<HintField> HintFields(WindowHandle window, const std::vector<HintButton>& buttons);
// "[s] Serial number: 12345  [p] Password: ***  [r] Receive update news: off"; empty without fields.
std::string FieldLine(const std::vector<HintField>& fields);
// What is asked once the field's key was typed.
std::string FieldPrompt(const HintField& field);

// What a value line does to a field: a click on `clickId` (a check box that must change, the
// radio button chosen) or `text` typed into the edit. Nothing for an empty or unknown answer.
struct FieldChange {
  int clickId = 0;
  bool type = false;
  std::wstring text;
};
FieldChange ParseFieldValue(const HintField& field, const std::string& line);

enum class InputKind { kNone, kEnter, kEscape, kClick, kField };
struct Input {
  InputKind kind = InputKind::kNone;
  int id = 0;  // the button; for kField the index into the fields
};
// What a typed line means given the buttons and fields on offer.
Input ParseInput(const std::string& line, const std::vector<HintButton>& buttons,
                 const std::vector<HintField>& fields = {});

}  // namespace qrv::console
