// The headless window system records painting, which the portable driver cannot see.
#include <gtest/gtest.h>

#include "platform/posix/headless.h"
#include "resources/resource.h"
#include "shell/shell_fixture.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

// Painting a minimized window draws the application icon; painting a normal one must not.
TEST(MainWindowPaint, IconOnlyWhenMinimized) {
  qrv::test::TempCard card;
  shelltest::ProbeBriskDlg dialog;
  shelltest::ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  EXPECT_TRUE(qrv::headless::Paints(window).appIconSet);

  struct Step {
    bool minimized;
    int iconPaints;  // in total afterwards
  };
  // The counts are totals: 0 after the first normal paint, 1 once minimized, still 1 when
  // restored, and 2 when minimized again.
  const Step steps[] = {{false, 0}, {true, 1}, {false, 1}, {true, 2}};
  for (const Step& s : steps) {
    const int paintsBefore = qrv::headless::Paints(window).paints;
    qrv::headless::SetMinimized(window, s.minimized);
    // Lets the window's own thread finish painting before the record is read.
    qrv::ui::Sync(window);
    const qrv::headless::PaintRecord record = qrv::headless::Paints(window);
    // Proves that a paint took place, so an unchanged icon count is not just a missing paint.
    EXPECT_GT(record.paints, paintsBefore) << "minimized " << s.minimized;
    EXPECT_EQ(s.minimized, record.lastMinimized);
    EXPECT_EQ(s.iconPaints, record.iconPaints) << "minimized " << s.minimized;
  }
}

}  // namespace

}  // namespace qrv::test
