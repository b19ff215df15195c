// A dialog's layout as data, for a window system with no resources of its own: the headless one
// builds its control model from it. The program hands its templates over by lookup; the Windows
// window system makes dialogs from the program's resources and needs none.
#pragma once
#include <string>
#include <vector>

namespace qrv {

enum class ControlKind {
  kPushButton,
  kDefPushButton,
  kEdit,
  kStatic,
  kAutoCheckBox,
  kAutoRadioButton,
  kGroupBox,
  kProgress
};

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

namespace ws {
// Null for an unknown id. Set before the first dialog runs.
using DialogTemplateLookup = const DialogTemplate* (*)(int templateId);
void SetDialogTemplateLookup(DialogTemplateLookup lookup);
}  // namespace ws

}  // namespace qrv
