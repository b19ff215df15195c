// The edit control's modify flag on both window systems: the user's edits raise it, the
// program's own writes leave no trace in it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/text.h"
#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "shell/shell_fixture.h"

namespace qrv::test {

namespace {

TEST(EditModifyFlag, RaisedByTheUserClearedByTheProgramsTextKeptByItsAppends) {
  enum class By { kProgramSets, kProgramAppends, kUserTypes };
  struct Step {
    By by;
    const wchar_t* text;
    const wchar_t* shown;
    bool modified;
  };
  const Step steps[] = {
      {By::kProgramSets, L"log\r\n", L"log\r\n", false},
      {By::kProgramAppends, L"more\r\n", L"log\r\nmore\r\n", false},
      {By::kUserTypes, L"typed", L"typed", true},
      // An append after the user's edit does not hide that edit.
      {By::kProgramAppends, L" tail", L"typed tail", true},
      // Setting what the box already holds still makes it the program's text again.
      {By::kProgramSets, L"typed tail", L"typed tail", false},
      {By::kUserTypes, L"", L"", true},
      {By::kProgramSets, L"log\r\n", L"log\r\n", false},
  };
  shelltest::BareMainDialog dialog;
  shelltest::ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  bool modified = true;
  shelltest::RunOnUi(window, [&] { modified = ws::IsItemTextModified(window, IDC_STATUS); });
  EXPECT_FALSE(modified) << "a new box";
  for (const Step& s : steps) {
    const char* const who[] = {"program sets", "program appends", "user types"};
    const std::string when = std::string(who[static_cast<int>(s.by)]) + " \"" + qrv::WideToUtf8(s.text) + "\"";
    if (s.by == By::kUserTypes) {
      ui::Type(window, IDC_STATUS, s.text);
    } else {
      shelltest::RunOnUi(window, [&] {
        if (s.by == By::kProgramSets) ws::SetItemText(window, IDC_STATUS, s.text);
        if (s.by == By::kProgramAppends) ws::AppendItemText(window, IDC_STATUS, s.text);
      });
    }
    shelltest::RunOnUi(window, [&] { modified = ws::IsItemTextModified(window, IDC_STATUS); });
    EXPECT_EQ(s.shown, ui::Text(window, IDC_STATUS)) << when;
    EXPECT_EQ(s.modified, modified) << when;
  }
}

}  // namespace

}  // namespace qrv::test
