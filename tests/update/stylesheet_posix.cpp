// Stylesheet cases that need Linux: paths beyond MAX_PATH and symbolic links.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_card.h"
#include "update/stylesheet.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

const std::string kMaster = "master";
const std::string kOld = "old";

std::string ReadFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StylesheetPosixTest, FoldersBeyondTheBuffersArePassedOver) {
  TempCard card;
  card.Write("Reports/table.css", kMaster);
  // "C:\Reports" plus three folders of 250 characters is 763 characters; a fourth gives 1014,
  // room for the folder but not for its "\table.css"; a fifth does not fit at all.
  const std::string level(250, 'x');
  std::string path = "Reports";
  std::string levels[6];
  for (int i = 1; i <= 5; ++i) {
    path += "/" + level;
    levels[i] = path;
    card.Write(path + "/table.css", kOld);
  }

  PropagateStylesheet();

  EXPECT_EQ(kMaster, card.Read(levels[3] + "/table.css"));
  EXPECT_EQ(kOld, card.Read(levels[4] + "/table.css"));
  EXPECT_EQ(kOld, card.Read(levels[5] + "/table.css"));
}

TEST(StylesheetPosixTest, LinksOutOfTheTreeOrBackUpItAreNotFollowed) {
  TempCard outside;
  outside.Write("elsewhere/table.css", kOld);
  TempCard card;
  card.Write("Reports/table.css", kMaster);
  card.Write("Reports/a/table.css", kOld);
  fsys::create_directory_symlink(outside.Path() / "elsewhere", card.Path() / "Reports/out");
  fsys::create_directory_symlink("..", card.Path() / "Reports/a/up");
  fsys::create_directory_symlink(".", card.Path() / "Reports/a/loop");
  std::wstring before;
  ASSERT_TRUE(qrv::fs::GetCurrentDir(&before));

  PropagateStylesheet();

  std::wstring after;
  ASSERT_TRUE(qrv::fs::GetCurrentDir(&after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(kMaster, card.Read("Reports/a/table.css"));
  EXPECT_EQ(kMaster, card.Read("Reports/table.css"));
  EXPECT_EQ(kOld, ReadFile(outside.Path() / "elsewhere/table.css"));
}

}  // namespace
}  // namespace qrv::test
