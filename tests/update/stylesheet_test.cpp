/*
 * Drives PropagateStylesheet through a table of small folder trees and compares the disk with what
 * each row expects. A row's files and empty folders are written to a temporary card, the current
 * folder is moved if the row asks for it, and the call is made once. The call takes no arguments,
 * so the current folder is what tells it which Reports tree to work on, and the move has to come
 * first. Afterwards the current folder must be unchanged and the listed paths are checked.
 */
#include "update/stylesheet.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

namespace fsys = std::filesystem;

// The two contents have to differ, since the content is what tells a replaced copy from one left
// alone.
const std::string kMaster = "master { color: red }";
const std::string kOld = "old";

// The checks cover just the paths in expected and expectedFolders, so a row has to name a file it
// wants proved untouched.
struct StylesheetCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;                    // card-relative path, content
  std::vector<std::string> folders;                                          // extra empty folders
  std::string startIn;                                                       // folder to run from; "" is the card root
  std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // nullopt: absent
  std::vector<std::string> expectedFolders;
};

// The rows pin down where a copy may appear: in the first, Reports/c and Reports/d hold no
// table.css and gain none, while AppData/VYR/Reports receives one though the row did not create
// it. In the last, the run starts in sub, so sub/Reports/a/table.css becomes the master and
// Reports/a/table.css at the card root stays old.
std::vector<StylesheetCase> Cases() {
  return {
      {"NestedCopiesReplacedFolderWithoutOneLeftAlone",
       {{"Reports/table.css", kMaster},
        {"Reports/a/table.css", kOld},
        {"Reports/a/b/table.css", kOld},
        {"Reports/c/other.txt", kOld}},
       {"Reports/d"},
       "",
       {{"Reports/table.css", kMaster},
        {"Reports/a/table.css", kMaster},
        {"Reports/a/b/table.css", kMaster},
        {"Reports/c/table.css", std::nullopt},
        {"Reports/c/other.txt", kOld},
        {"Reports/d/table.css", std::nullopt},
        {"AppData/VYR/Reports/table.css", kMaster}},
       {}},
      {"NameComparedCaseSensitively",
       {{"Reports/table.css", kMaster},
        {"Reports/a/TABLE.CSS", kOld},
        {"Reports/b/Table.css", kOld},
        {"Reports/c/table.css.bak", kOld}},
       {},
       "",
       {{"Reports/a/TABLE.CSS", kOld}, {"Reports/b/Table.css", kOld}, {"Reports/c/table.css.bak", kOld}},
       {}},
      {"FolderNamedTableCssIsEnteredNotOverwritten",
       {{"Reports/table.css", kMaster}, {"Reports/a/table.css/table.css", kOld}},
       {},
       "",
       {{"Reports/a/table.css/table.css", kMaster}},
       {"Reports/a/table.css"}},
      {"MasterNeverCopiedOntoItself",
       {{"Reports/table.css", kMaster}},
       {},
       "",
       {{"Reports/table.css", kMaster}, {"AppData/VYR/Reports/table.css", kMaster}},
       {}},
      {"ExtraCopyReplacedWhenAppDataExists",
       {{"Reports/table.css", kMaster}, {"AppData/VYR/Reports/table.css", kOld}},
       {},
       "",
       {{"AppData/VYR/Reports/table.css", kMaster}},
       {}},
      {"NoReportsFolderStillCreatesAppData",
       {{"Other/table.css", kOld}},
       {},
       "",
       {{"Other/table.css", kOld}, {"AppData/VYR/Reports/table.css", std::nullopt}},
       {"AppData", "AppData/VYR", "AppData/VYR/Reports"}},
      {"MissingMasterLeavesOldCopies",
       {{"Reports/a/table.css", kOld}},
       {},
       "",
       {{"Reports/a/table.css", kOld}, {"AppData/VYR/Reports/table.css", std::nullopt}},
       {"AppData/VYR/Reports"}},
      {"FoldersOutsideReportsUntouched",
       {{"Reports/table.css", kMaster}, {"Other/table.css", kOld}, {"table.css", kOld}},
       {},
       "",
       {{"Other/table.css", kOld}, {"table.css", kOld}},
       {}},
      {"RunFromASubfolderJoinsWithOneSeparator",
       {{"sub/Reports/table.css", kMaster}, {"sub/Reports/a/table.css", kOld}, {"Reports/a/table.css", kOld}},
       {},
       "sub",
       {{"sub/Reports/table.css", kMaster},
        {"sub/Reports/a/table.css", kMaster},
        {"Reports/a/table.css", kOld},
        {"sub/AppData/VYR/Reports/table.css", kMaster}},
       {}},
  };
}

class StylesheetTest : public testing::TestWithParam<StylesheetCase> {};

TEST_P(StylesheetTest, PropagatesAsExpected) {
  const StylesheetCase& c = GetParam();
  qrv::test::TempCard card;
  for (const auto& [path, content] : c.files) {
    card.Write(path, content);
  }
  for (const std::string& folder : c.folders) {
    fsys::create_directories(card.Path() / folder);
  }
  if (!c.startIn.empty()) {
    ASSERT_TRUE(qrv::fs::SetCurrentDir(qrv::Utf8ToWide(c.startIn)));
  }
  // Taken after the move, so a row with startIn compares against its subfolder and not the card
  // root.
  std::wstring before;
  ASSERT_TRUE(qrv::fs::GetCurrentDir(&before));
  const fsys::path beforeNative = fsys::current_path();

  PropagateStylesheet();

  std::wstring after;
  ASSERT_TRUE(qrv::fs::GetCurrentDir(&after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(beforeNative, fsys::current_path());
  for (const auto& [path, content] : c.expected) {
    bool exists = false;
    const std::string actual = card.Read(path, &exists);
    if (!content.has_value()) {
      // Going on to the next path here also keeps an empty optional from being dereferenced below.
      EXPECT_FALSE(card.Exists(path)) << path;
      continue;
    }
    EXPECT_TRUE(exists) << path;
    EXPECT_EQ(*content, actual) << path;
  }
  // Existence alone would not do: Reports/a/table.css would also exist if a file had taken the
  // folder's place.
  for (const std::string& folder : c.expectedFolders) {
    EXPECT_TRUE(fsys::is_directory(card.Path() / folder)) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StylesheetTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<StylesheetCase>& info) { return info.param.name; });

}  // namespace

}  // namespace qrv::test
