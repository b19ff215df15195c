// posix backend: the console front end's echo of the status box, its button hint and its keys.
#include "platform/posix/console.h"

#include <algorithm>
#include <cctype>

#include "platform/posix/headless.h"
#include "platform/text.h"
#include "resources/dialog_templates.h"
#include "resources/resource.h"

namespace qrv::console {

namespace {

// "\r\n" and a lone "\r" end a line; a trailing "\r" waits, since its "\n" may follow.
std::wstring DisplayForm(const std::wstring& text) {
  std::wstring display;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\r') {
      display += text[i];
      continue;
    }
    // The "\r" held back here is not lost: the Writer methods note it in pendingCr_, and Append
    // puts it in front of the next piece.
    if (i + 1 == text.size()) break;
    if (text[i + 1] == L'\n') continue;
    display += L'\n';
  }
  return display;
}

// The default button wins over the fixed letters, so it gets "Enter" whatever its id is. Only a
// button with no fixed key uses up a digit. After 9 the result is empty, and HintButtons leaves
// that button out.
std::string KeyForButton(int id, bool isDefault, int* nextDigit) {
  if (isDefault) return "Enter";
  if (id == IDC_EXIT) return "x";
  if (id == IDC_DOWNLOAD_MANUAL) return "m";
  if (id == IDC_WIFI_SETTINGS) return "w";
  if (*nextDigit > 9) return {};
  return std::to_string((*nextDigit)++);
}

std::string Caption(const std::wstring& text) {
  std::wstring plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // "&x" marks a mnemonic and "&&" stands for "&".
    if (text[i] != L'&') {
      plain += text[i];
      continue;
    }
    // The character after "&" is taken without a look at what it is, so "Save && E&xit" gives
    // "Save & Exit". A lone "&" at the very end is dropped.
    if (i + 1 < text.size()) plain += text[++i];
  }
  return WideToUtf8(plain);
}

}  // namespace

std::string MessageLine(const std::wstring& text) {
  std::wstring plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" of a "\r\n" pair goes; unlike in DisplayForm, a lone "\r" is kept.
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    plain += text[i];
  }
  return "qrv-i: " + WideToUtf8(plain) + "\n";
}

std::string Writer::Emit(std::string bytes) {
  // Empty output moves no cursor, so the flag must keep its value.
  if (!bytes.empty()) atLineStart_ = bytes.back() == '\n';
  return bytes;
}

std::string Writer::Append(const std::wstring& added) {
  // The held "\r" is judged again together with its successor: "ab\r" and then "\ncd" print "ab"
  // and "\ncd", with one line feed for the split pair.
  const std::wstring text = pendingCr_ ? L"\r" + added : added;
  pendingCr_ = !text.empty() && text.back() == L'\r';
  const std::wstring display = DisplayForm(text);
  shown_ += display;
  return Emit(WideToUtf8(display));
}

std::string Writer::Status(const std::wstring& text) {
  // The text is complete, so a "\r" held from an earlier call no longer counts; the state is set
  // afresh.
  pendingCr_ = !text.empty() && text.back() == L'\r';
  std::wstring display = DisplayForm(text);
  // True only if the new text begins with all that was printed: after "ab", "abc" prints just "c",
  // and "ab" again prints nothing. Both sides are in display form, so line ends compare alike.
  if (display.compare(0, shown_.size(), shown_) == 0) {
    const std::wstring added = display.substr(shown_.size());
    shown_ = std::move(display);
    return Emit(WideToUtf8(added));
  }
  shown_ = std::move(display);
  if (shown_.empty()) return {};
  std::string bytes = atLineStart_ ? std::string() : std::string("\n");
  return Emit(bytes + WideToUtf8(shown_));
}

// The line is not added to shown_, so the next Status still compares against status text alone.
// With `endLine` false the cursor stays in mid-line until more output or MarkLineStart says
// otherwise.
std::string Writer::Line(const std::string& text, bool endLine) {
  std::string bytes = atLineStart_ ? std::string() : std::string("\n");
  bytes += text;
  if (endLine) bytes += '\n';
  return Emit(std::move(bytes));
}

std::vector<HintButton> HintButtons(WindowHandle window) {
  std::vector<HintButton> buttons;
  const DialogTemplate* layout = FindDialogTemplate(headless::TemplateIdOf(window));
  if (layout == nullptr) return buttons;
  std::vector<const ControlTemplate*> pushButtons;
  for (const ControlTemplate& control : layout->controls) {
    if (control.kind == ControlKind::kPushButton || control.kind == ControlKind::kDefPushButton) {
      pushButtons.push_back(&control);
    }
  }
  // Digits are handed out in this order, so the sort must come before the key loop. Buttons at the
  // same spot keep their template order.
  std::stable_sort(pushButtons.begin(), pushButtons.end(), [](const ControlTemplate* a, const ControlTemplate* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  int nextDigit = 1;
  for (const ControlTemplate* control : pushButtons) {
    // Skipped before a key is chosen, so a hidden or disabled button uses up no digit.
    if (!ws::IsItemVisible(window, control->id) || !ws::IsItemEnabled(window, control->id)) continue;
    HintButton button;
    button.id = control->id;
    button.key = KeyForButton(control->id, control->kind == ControlKind::kDefPushButton, &nextDigit);
    button.caption = Caption(ws::GetItemText(window, control->id));
    if (button.key.empty()) continue;
    buttons.push_back(std::move(button));
  }
  return buttons;
}

std::string HintLine(const std::vector<HintButton>& buttons) {
  std::string line;
  for (const HintButton& button : buttons) {
    if (!line.empty()) line += "  ";
    line += "[" + button.key + "] " + button.caption;
  }
  return line;
}

Input ParseInput(const std::string& line, const std::vector<HintButton>& buttons) {
  std::string word = line;
  while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.pop_back();
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(0, 1);
  if (word.empty()) return Input{InputKind::kEnter, 0};
  if (word == "\x1b") return Input{InputKind::kEscape, 0};
  std::string lower = word;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which UTF-8
  // bytes can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const HintButton& button : buttons) {
    // The default button is reached by an empty line, reported as kEnter, and not by typing its
    // key's name. "X" matches key "x"; a word that matches nothing yields kNone.
    if (button.key != "Enter" && button.key == lower) return Input{InputKind::kClick, button.id};
  }
  return Input{};
}

}  // namespace qrv::console
