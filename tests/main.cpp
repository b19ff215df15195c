#include <gtest/gtest.h>

#include "platform/dialog_template.h"
#include "resources/dialog_templates.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As the program does at start: the headless window system knows no dialog of its own.
  qrv::ws::SetDialogTemplateLookup(qrv::FindDialogTemplate);
  return RUN_ALL_TESTS();
}
