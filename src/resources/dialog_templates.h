// The two dialog templates as data: the headless window system builds its control model from
// them, and a Windows test compares them with the real dialogs made from qrv-i.rc. The build
// writes them from qrv-i.rc (cmake/dialog_templates.cmake): the layout has one source.
#pragma once
#include <string>
#include <vector>

namespace qrv {

enum class ControlKind { kPushButton, kDefPushButton, kEdit, kStatic, kAutoCheckBox, kAutoRadioButton, kGroupBox, kProgress };

enum ControlStyle : unsigned {
  kStyleNone = 0,
  kStyleMultiline = 1u << 0,
  kStyleVScroll = 1u << 1,
  kStyleAutoHScroll = 1u << 2,
  kStylePassword = 1u << 3,
  kStyleReadOnly = 1u << 4,
  kStyleBorder = 1u << 5,
  kStyleGroup = 1u << 6,
  kStyleTabStop = 1u << 7,
  kStyleAutoVScroll = 1u << 8,
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  int x, y, width, height;  // dialog units
  unsigned style;
};

struct DialogTemplate {
  int id;
  int width, height;  // dialog units
  bool systemMenu;
  std::vector<ControlTemplate> controls;  // in tab order
};

// Null for an unknown id.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace qrv
