// The portable parts of the file contract, on both backends.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_card.h"

namespace {

namespace fs = qrv::fs;

// Covers file sizes asked by UTF-8 path and the guard that restores the current directory. Sizes
// must accept either slash and names beyond ASCII, and -1 stands for a missing file, a pattern or
// a null path, which keeps 0 free for an empty file.
TEST(Files, SizesByUtf8Path) {
  qrv::test::TempCard card;
  card.Write("five.bin", "12345");
  card.Write("\xc3\xa9t\xc3\xa9/empty.txt", "");
  struct Case {
    const char* path;
    int64_t expected;
  };
  const Case cases[] = {
      {"five.bin", 5},
      {"\xc3\xa9t\xc3\xa9\\empty.txt", 0},
      {"missing.bin", -1},
      {"*.bin", -1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_EQ(fs::FileSize(test.path), test.expected);
  }
  EXPECT_EQ(fs::FileSize(static_cast<const char*>(nullptr)), -1);
}

// A walk leaves a folder by an early return as well as at its end.
TEST(Files, CurrentDirGuardGoesBackOnEveryWayOut) {
  qrv::test::TempCard card;
  card.Write("Logs/Day1/run.log", "x");
  std::wstring start;
  ASSERT_TRUE(fs::GetCurrentDir(&start));
  // The guard is built before the first change of directory, so its destructor runs on either
  // return. The full walk goes two folders deep, which a single step up would not undo.
  const auto enterTwiceAndLeave = [&start](bool early) {
    fs::CurrentDirGuard back(start);
    EXPECT_TRUE(fs::SetCurrentDir(L"Logs"));
    if (early) return;
    EXPECT_TRUE(fs::SetCurrentDir(L"Day1"));
    EXPECT_EQ(fs::FileSize(L"run.log"), 1);
  };
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "early return" : "to the end");
    enterTwiceAndLeave(early);
    std::wstring after;
    ASSERT_TRUE(fs::GetCurrentDir(&after));
    EXPECT_EQ(after, start);
  }
}

}  // namespace
