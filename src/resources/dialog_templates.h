// The program's two dialog templates as data, for the headless window system (registered with
// ws::SetDialogTemplateLookup) and for a Windows test that compares them with the real dialogs.
// The build writes them from qrv-i.rc (cmake/dialog_templates.cmake): the layout has one source.
#pragma once
#include "platform/dialog_template.h"

namespace qrv {

// Null for an unknown id.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace qrv
