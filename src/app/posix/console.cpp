// The Linux front end's echo of the status box, its button hint and its keys.
#include "app/posix/console.h"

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
    if (i + 1 == text.size()) break;
    // The "\r" is dropped and the next turn copies its "\n", so "a\r\nb\rc\r" comes out as
    // "a\nb\nc" with the last "\r" held back.
    if (text[i + 1] == L'\n') continue;
    display += L'\n';
  }
  return display;
}

// The order of the tests decides: a default button answers to Enter even if its id has a letter of
// its own. Digits go only to buttons that match nothing above, so those count 1, 2, 3 without
// gaps. After 9 the key is empty, and HintButtons leaves such a button out.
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
    // Taking the following character unseen serves both cases: "Save && e&xit" becomes "Save &
    // exit". A single "&" at the very end is dropped.
    if (i + 1 < text.size()) plain += text[++i];
  }
  return WideToUtf8(plain);
}

}  // namespace

// The Writer's methods pass their output through here, so atLineStart_ follows the last byte
// handed out. Empty output moves no cursor and must leave the flag as it was.
std::string Writer::Emit(std::string bytes) {
  if (!bytes.empty()) atLineStart_ = bytes.back() == '\n';
  return bytes;
}

std::string Writer::Append(const std::wstring& added) {
  // DisplayForm left out the "\r" that ended the previous text, so it goes back in front to be
  // judged with what follows. "ab\r" and then "\ncd" give "ab" and "\ncd", one line break and not
  // two.
  const std::wstring text = pendingCr_ ? L"\r" + added : added;
  pendingCr_ = !text.empty() && text.back() == L'\r';
  const std::wstring display = DisplayForm(text);
  shown_ += display;
  return Emit(WideToUtf8(display));
}

std::string Writer::Status(const std::wstring& text) {
  // The box's whole text arrives here, with any held "\r" already in it, so the flag is set anew
  // and nothing is put in front.
  pendingCr_ = !text.empty() && text.back() == L'\r';
  std::wstring display = DisplayForm(text);
  // Both sides are in display form, so a "\r\n" in the box matches the "\n" already printed. With
  // "ab\n" shown, "ab\ncd" returns just "cd". A text shorter than what was shown fails the
  // comparison and is printed anew.
  if (display.compare(0, shown_.size(), shown_) == 0) {
    // The tail must be copied out before the next line moves display away.
    const std::wstring added = display.substr(shown_.size());
    shown_ = std::move(display);
    return Emit(WideToUtf8(added));
  }
  shown_ = std::move(display);
  // A cleared box writes nothing, and what was printed stays on the terminal. The next text then
  // extends an empty one and is printed whole.
  if (shown_.empty()) return {};
  std::string bytes = atLineStart_ ? std::string() : std::string("\n");
  return Emit(bytes + WideToUtf8(shown_));
}

// shown_ is left alone, so a hint or prompt in between does not make the next status text start
// over. An empty text without endLine writes only the "\n" that closes an unfinished line, or
// nothing at all.
std::string Writer::Line(const std::string& text, bool endLine) {
  std::string bytes = atLineStart_ ? std::string() : std::string("\n");
  bytes += text;
  if (endLine) bytes += '\n';
  return Emit(std::move(bytes));
}

// The template tells which buttons exist and where they are; the window tells which can be pressed
// now and what they are called. A window without a known template gives an empty list.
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
  // Rows come first, then columns: buttons at x,y of 60,50 and 10,50 and 10,20 are listed as 10,20
  // then 10,50 then 60,50. Digits are given out in this order.
  std::stable_sort(pushButtons.begin(), pushButtons.end(), [](const ControlTemplate* a, const ControlTemplate* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  int nextDigit = 1;
  for (const ControlTemplate* control : pushButtons) {
    // Skipping comes before the key is chosen, so a hidden or disabled button uses up no digit.
    // The digits can therefore shift when a button's state changes, and a key holds only for the
    // list it came with.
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

namespace {

std::string Trimmed(const std::string& line) {
  std::string word = line;
  while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.pop_back();
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(0, 1);
  return word;
}

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes of a UTF-8 caption can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

bool Usable(WindowHandle window, int id) { return ws::IsItemVisible(window, id) && ws::IsItemEnabled(window, id); }

// The first letter of the label that is still free, else the first free letter of the alphabet.
std::string FreeKey(const std::string& label, std::vector<std::string>* used) {
  // With "s" taken, "Serial number" gets "e". Characters outside a to z are passed over, which
  // leaves the digits to the buttons. With all 26 letters taken the result is empty.
  std::string candidates = Lower(label) + "abcdefghijklmnopqrstuvwxyz";
  for (char ch : candidates) {
    if (ch < 'a' || ch > 'z') continue;
    const std::string key(1, ch);
    if (std::find(used->begin(), used->end(), key) != used->end()) continue;
    used->push_back(key);
    return key;
  }
  return {};
}

// The caption of the static text or group box closest before control `index` in tab order.
std::string LabelBefore(WindowHandle window, const DialogTemplate& layout, size_t index) {
  // The index is unsigned, so it is tested before it is lowered: the search starts at index - 1,
  // ends after 0, and does nothing for index 0.
  for (size_t i = index; i-- > 0;) {
    const ControlTemplate& control = layout.controls[i];
    if (control.kind == ControlKind::kStatic || control.kind == ControlKind::kGroupBox) {
      return Caption(ws::GetItemText(window, control.id));
    }
  }
  return {};
}

}  // namespace

std::vector<HintField> HintFields(WindowHandle window, const std::vector<HintButton>& buttons) {
  std::vector<HintField> fields;
  const DialogTemplate* layout = FindDialogTemplate(headless::TemplateIdOf(window));
  if (layout == nullptr) return fields;
  std::vector<std::string> used;
  // Button keys are reserved first, so no field can take a letter that a button answers to. The
  // caller must pass the same buttons it later gives to ParseInput.
  for (const HintButton& button : buttons) used.push_back(button.key);
  const std::vector<ControlTemplate>& controls = layout->controls;
  for (size_t i = 0; i < controls.size(); ++i) {
    const ControlTemplate& control = controls[i];
    HintField field;
    if (control.kind == ControlKind::kEdit) {
      if ((control.style & (kStyleMultiline | kStyleReadOnly)) != 0 || !Usable(window, control.id)) continue;
      field.kind = FieldKind::kText;
      field.ids = {control.id};
      field.label = LabelBefore(window, *layout, i);
      const std::wstring text = ws::GetItemText(window, control.id);
      field.secret = ws::GetPasswordChar(window, control.id) != 0;
      // A password leaves only its length here, so "abc" is shown as "***" in the hint and in the
      // prompt.
      field.value = field.secret ? std::string(Utf16Length(text), '*') : WideToUtf8(text);
    } else if (control.kind == ControlKind::kAutoCheckBox) {
      if (!Usable(window, control.id)) continue;
      field.kind = FieldKind::kCheck;
      field.ids = {control.id};
      field.label = Caption(ws::GetItemText(window, control.id));
      // ParseFieldValue compares with these exact words to see whether a click is needed.
      field.value = ws::GetCheck(window, control.id) ? "on" : "off";
    } else if (control.kind == ControlKind::kAutoRadioButton && (control.style & kStyleGroup) != 0) {
      // A group runs to the next control that starts one; only its usable buttons are offered.
      field.kind = FieldKind::kChoice;
      // A group box names the choice only when it stands directly before the first button;
      // otherwise the first usable caption serves as the label below.
      field.label = i > 0 && controls[i - 1].kind == ControlKind::kGroupBox ? LabelBefore(window, *layout, i) : "";
      for (size_t j = i; j < controls.size(); ++j) {
        if (j > i && (controls[j].style & kStyleGroup) != 0) break;
        if (controls[j].kind != ControlKind::kAutoRadioButton || !Usable(window, controls[j].id)) continue;
        const std::string caption = Caption(ws::GetItemText(window, controls[j].id));
        // ids and captions grow together, since ParseFieldValue uses one index for both.
        field.ids.push_back(controls[j].id);
        field.captions.push_back(caption);
        if (ws::GetCheck(window, controls[j].id)) field.value = caption;
      }
      // This must come before front() below, which needs at least one caption.
      if (field.ids.empty()) continue;
      if (field.label.empty()) field.label = field.captions.front();
      if (field.value.empty()) field.value = "-";
    } else {
      // Radio buttons without the group style also end here, as the loop above collects them with
      // the button that starts their group.
      continue;
    }
    // The letter is taken last, so controls skipped above use none up.
    field.key = FreeKey(field.label, &used);
    if (field.key.empty()) continue;
    fields.push_back(std::move(field));
  }
  return fields;
}

std::string FieldLine(const std::vector<HintField>& fields) {
  std::string line;
  for (const HintField& field : fields) {
    if (!line.empty()) line += "  ";
    line += "[" + field.key + "] " + field.label + ": " + field.value;
  }
  return line;
}

std::string FieldPrompt(const HintField& field) {
  if (field.kind == FieldKind::kCheck) return field.label + " (y/n) [" + field.value + "]: ";
  if (field.kind == FieldKind::kText) return field.label + " [" + field.value + "]: ";
  std::string options;
  for (size_t i = 0; i < field.captions.size(); ++i) {
    if (!options.empty()) options += ", ";
    // Options are numbered from 1, as ParseFieldValue reads them: "Mode (1 Fast, 2 Full) [Fast]:
    // ".
    options += std::to_string(i + 1) + " " + field.captions[i];
  }
  return field.label + " (" + options + ") [" + field.value + "]: ";
}

std::string UnknownKeyLine(const std::string& line) {
  return "\"" + Trimmed(line) + "\" is no key here: type a key in brackets, then Enter";
}

// Only works out the change; the caller carries it out. A clickId of 0 means no click.
FieldChange ParseFieldValue(const HintField& field, const std::string& line) {
  FieldChange change;
  std::string value = line;
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  // An empty answer keeps what is there, as leaving the control alone would.
  if (value.empty()) return change;
  if (field.kind == FieldKind::kText) {
    change.type = true;
    // Blanks are kept, since they may belong to the value; only the line end was removed.
    change.text = Utf8ToWide(value);
    return change;
  }
  const std::string word = Lower(Trimmed(value));
  if (field.kind == FieldKind::kCheck) {
    const bool on = word == "y" || word == "yes" || word == "on" || word == "1";
    const bool off = word == "n" || word == "no" || word == "off" || word == "0";
    // A click toggles the box, so it is asked for only when the answer differs from the present
    // state: "y" on a box that is "on" does nothing.
    if ((on && field.value == "off") || (off && field.value == "on")) change.clickId = field.ids.front();
    return change;
  }
  for (size_t i = 0; i < field.ids.size(); ++i) {
    // An option can be given by number or by caption in either case. The loop runs to its end, so
    // a later match replaces an earlier one.
    if (word == std::to_string(i + 1) || word == Lower(field.captions[i])) change.clickId = field.ids[i];
  }
  return change;
}

Input ParseInput(const std::string& line, const std::vector<HintButton>& buttons,
                 const std::vector<HintField>& fields) {
  std::string word = line;
  while (!word.empty() && (word.back() == '\r' || word.back() == ' ' || word.back() == '\t')) word.pop_back();
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(0, 1);
  if (word.empty()) return Input{InputKind::kEnter, 0};
  // Only a lone escape character counts; an arrow key's longer sequence, which merely begins with
  // it, does not.
  if (word == "\x1b") return Input{InputKind::kEscape, 0};
  std::string lower = word;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const HintButton& button : buttons) {
    // The default button is reached by an empty line, not by typing the word "enter".
    if (button.key != "Enter" && button.key == lower) return Input{InputKind::kClick, button.id};
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // The id is a position in this very list, so the caller must look it up in the same fields.
    if (fields[i].key == lower) return Input{InputKind::kField, static_cast<int>(i)};
  }
  return Input{};
}

}  // namespace qrv::console
