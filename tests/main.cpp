#include <gtest/gtest.h>

#include "platform/dialog_template.h"
#include "resources/dialog_templates.h"
#include "transport/fault_retry.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // As the program does at start: the headless window system knows no dialog of its own.
  qrv::ws::SetDialogTemplateLookup(qrv::FindDialogTemplate);
  // A failed transfer ends the run at once, as the cases that script one expect; the cases of
  // retrying set their own short pauses and budget.
  qrv::SetRetryTimingForTesting(qrv::RetryTiming{0, 0, 0});
  return RUN_ALL_TESTS();
}
