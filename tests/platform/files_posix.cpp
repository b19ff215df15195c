// The posix files and process layer: the card root shown as "C:\", path mapping at the
// file-system edge, listings, error codes, and the process facts the program reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_card.h"

namespace qrv {
namespace {

// Exercises file and process calls that speak Windows paths and outcomes on a posix system. A file
// test first builds a TempCard, whose folder then acts as drive root and starting directory, so
// "C:\\x" and plain "x" name the same file. The test acts through fs with Windows-style names and
// often checks the result through the card's own Read and Exists, which keeps a mapping error from
// hiding itself. The process tests steer their calls through environment variables, which
// ScopedEnv restores so that one case does not leak into the next.
std::string Root(const test::TempCard& card) { return card.Path().string(); }

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to empty; the locale cases need both. The
  // old value is copied first because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value == nullptr) unsetenv(name);
    if (value != nullptr) setenv(name, value, 1);
  }
  // An empty optional means the variable did not exist before, so it is removed again and not left
  // behind as an empty one.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    if (!old_) unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The mapping works on the text alone, since none of the card's paths here exist. A relative name
// stays relative ("a\\b" gives "a/b") unless its ".." would climb above the root: "..\\..\\x" is
// then anchored there as root + "/x". A leading backslash counts from the card root, but a leading
// "/" without a drive is already native.
TEST(PosixFiles, WindowsPathsMapUnderTheCardRoot) {
  test::TempCard card;
  const std::string root = Root(card);
  struct Case {
    const wchar_t* path;
    std::string native;
  } const cases[] = {
      {L"C:\\x\\y", root + "/x/y"},
      {L"C:\\", root},
      {L"E:\\logs", root + "/logs"},  // the card is every drive the program names
      {L"C:/a/b.txt", root + "/a/b.txt"},
      {L"\\Reports\\table.css", root + "/Reports/table.css"},
      {L"a\\b", "a/b"},
      {L"pass.ini", "pass.ini"},
      {L"/tmp/manual.pdf", "/tmp/manual.pdf"},                    // outside the card, as a Save As target
      {L"C:\\a\\..\\..\\..\\etc\\passwd", root + "/etc/passwd"},  // ".." stops at the drive root
      {L"..\\..\\x", root + "/x"},
      {L"C:\\a\\.\\b\\", root + "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::NativePath(c.path), c.native) << WideToUtf8(c.path);
}

// Full paths are built without asking whether the target exists, and they keep wildcards and a
// trailing backslash. From C:\Reports\a, "..\\table.css" drops "a" and gives C:\Reports\table.css.
TEST(PosixFiles, CurrentAndFullPathsInWindowsForm) {
  test::TempCard card;
  std::filesystem::create_directories(card.Path() / "Reports" / "a");
  std::filesystem::create_directories(card.Path() / "logs");
  struct Case {
    const wchar_t* enter;  // relative to the card root
    const wchar_t* current;
    const wchar_t* pattern;
    const wchar_t* full;
  } const cases[] = {
      {L"", L"C:\\", L"Reports", L"C:\\Reports"},
      {L"Reports\\a", L"C:\\Reports\\a", L"..\\table.css", L"C:\\Reports\\table.css"},
      {L"C:\\logs", L"C:\\logs", L"*.*", L"C:\\logs\\*.*"},
      {L"C:\\logs", L"C:\\logs", L"C:\\logs\\", L"C:\\logs\\"},
      {L"C:\\logs", L"C:\\logs", L"..\\..\\..", L"C:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.enter));
    // The current directory belongs to the whole process, so each row starts from the root again;
    // otherwise a relative entry would be looked up below the folder of the row before.
    ASSERT_TRUE(fs::SetCurrentDir(L"C:\\"));
    if (c.enter[0] != 0) ASSERT_TRUE(fs::SetCurrentDir(c.enter));
    std::wstring current;
    ASSERT_TRUE(fs::GetCurrentDir(&current));
    EXPECT_EQ(current, c.current);
    std::wstring full;
    ASSERT_TRUE(fs::GetFullPath(c.pattern, &full));
    EXPECT_EQ(full, c.full);
  }
  // Outside the card the posix path shows through.
  ASSERT_TRUE(fs::SetCurrentDir(L"/"));
  std::wstring current;
  ASSERT_TRUE(fs::GetCurrentDir(&current));
  EXPECT_EQ(current, L"/");
  // The way back uses the card's native path, which SetCurrentDir accepts as well as the Windows
  // form.
  ASSERT_TRUE(fs::SetCurrentDir(Utf8ToWide(Root(card))));
}

// "*.*" has to match "noext" too, although that name has no dot. A folder where nothing matches
// succeeds with an empty list; a missing folder fails.
TEST(PosixFiles, ListDirectoryMatchesLikeFindFirstFile) {
  test::TempCard card;
  card.Write("logs/a.txt", "a");
  card.Write("logs/B.LOG", "b");
  card.Write("logs/noext", "c");
  card.Write("logs/sub/inner.txt", "d");
  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> names;  // sorted; directories end in '/'
  } const cases[] = {
      {L"logs\\*.*", {L"../", L"./", L"B.LOG", L"a.txt", L"noext", L"sub/"}},
      {L"C:\\logs\\*.txt", {L"a.txt"}},
      {L"logs\\?.log", {L"B.LOG"}},  // case does not matter, as on Windows
      {L"logs\\sub\\*", {L"../", L"./", L"inner.txt"}},
      {L"logs\\*.pdf", {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::DirEntry> entries;
    ASSERT_TRUE(fs::ListDirectory(c.pattern, &entries)) << WideToUtf8(c.pattern);
    std::vector<std::wstring> names;
    for (const fs::DirEntry& entry : entries) names.push_back(entry.name + (entry.isDirectory ? L"/" : L""));
    // Directory order is not fixed, so the names are sorted by character code: "../" comes before
    // "./" because '.' is below '/', and "B.LOG" before "a.txt" because capitals come first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << WideToUtf8(c.pattern);
  }
  ASSERT_TRUE(fs::SetCurrentDir(L"logs"));
  std::vector<fs::DirEntry> entries;
  ASSERT_TRUE(fs::ListDirectory(L"*.*", &entries));
  // Six entries are three files, the folder "sub", "." and "..".
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_FALSE(fs::ListDirectory(L"missing\\*.*", &entries));
}

// The steps form one chain: new.bin takes the place of old.bin, moves into Reports and is copied
// to copy.bin, and the deletions at the end undo this. A step moved or dropped changes what the
// later ones find.
TEST(PosixFiles, ChangesReportWindowsOutcomes) {
  test::TempCard card;
  card.Write("old.bin", "old");
  card.Write("new.bin", "new!");
  card.Write("locked.log", "x");
  // Posix unlink goes by the permissions of the folder, not of the file, so the refusal expected
  // below has to come from DeleteFileAt itself.
  chmod((card.Path() / "locked.log").c_str(), 0444);

  EXPECT_EQ(fs::CreateDir(L"C:\\Reports"), 0);
  EXPECT_EQ(fs::CreateDir(L"Reports"), fs::kErrorAlreadyExists);
  // A plain file that already has the name counts as "already exists", just like a folder.
  EXPECT_EQ(fs::CreateDir(L"old.bin"), fs::kErrorAlreadyExists);
  const int missingParent = fs::CreateDir(L"no\\such\\folder");
  EXPECT_NE(missingParent, 0);
  EXPECT_NE(missingParent, fs::kErrorAlreadyExists);

  // Posix rename would silently overwrite the target, so RenameFile must refuse by itself; reading
  // old.bin back shows that its content survived.
  EXPECT_FALSE(fs::RenameFile(L"new.bin", L"old.bin"));  // never over an existing file
  EXPECT_EQ(card.Read("old.bin"), "old");
  EXPECT_TRUE(fs::ReplaceFile(L"new.bin", L"C:\\old.bin"));
  EXPECT_EQ(card.Read("old.bin"), "new!");
  EXPECT_FALSE(card.Exists("new.bin"));
  EXPECT_TRUE(fs::RenameFile(L"old.bin", L"Reports\\moved.bin"));
  EXPECT_TRUE(fs::CopyFileOver(L"Reports\\moved.bin", L"copy.bin"));
  EXPECT_EQ(card.Read("copy.bin"), "new!");

  EXPECT_EQ(fs::FileSize(L"copy.bin"), 4);
  EXPECT_EQ(fs::FileSize(L"missing.bin"), -1);
  // A size is asked for one name, not for a pattern: "*.bin" gives -1 although copy.bin would
  // match it.
  EXPECT_EQ(fs::FileSize(L"*.bin"), -1);
  EXPECT_TRUE(fs::IsDirectory(L"C:\\Reports"));
  EXPECT_FALSE(fs::IsDirectory(L"copy.bin"));

  EXPECT_FALSE(fs::DeleteFileAt(L"locked.log"));  // read-only, as Windows refuses it
  EXPECT_TRUE(card.Exists("locked.log"));
  EXPECT_TRUE(fs::DeleteFileAt(L"copy.bin"));
  EXPECT_FALSE(fs::DeleteFileAt(L"copy.bin"));
  EXPECT_FALSE(fs::RemoveDir(L"Reports"));  // still holds moved.bin
  EXPECT_TRUE(fs::DeleteFileAt(L"Reports\\moved.bin"));
  EXPECT_TRUE(fs::RemoveDir(L"Reports"));
}

TEST(PosixFiles, CommitAndCloseReportsLostWrites) {
  test::TempCard card;
  fs::FilePtr file = fs::OpenFile(L"data.bin", "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite("abc", 1, 3, file.get()), 3u);
  EXPECT_TRUE(fs::CommitAndClose(std::move(file)));
  EXPECT_EQ(card.Read("data.bin"), "abc");

  // A full medium takes the buffered bytes at the flush and refuses them.
  fs::FilePtr full = fs::OpenFile(L"/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Three bytes fit into the stdio buffer, so fwrite reports success even here. The error shows
  // only when CommitAndClose flushes, which is why callers must look at its result.
  ASSERT_EQ(std::fwrite("abc", 1, 3, full.get()), 3u);
  EXPECT_FALSE(fs::CommitAndClose(std::move(full)));
  // A null file counts as a failed write, so the result of a failed open can be passed straight
  // on.
  EXPECT_FALSE(fs::CommitAndClose(nullptr));
}

// Text mode drops a "\r" only when a "\n" follows directly. The one inside "a\rb" and the one that
// ends the file stay, and "rb" changes nothing.
TEST(PosixFiles, TextModeReadsCrLfAsLf) {
  test::TempCard card;
  card.Write("pass.ini", "serial=1\r\npass=a\rb\r\n\r");
  struct Case {
    const char* mode;
    std::string content;
  } const cases[] = {
      {"r", "serial=1\npass=a\rb\n\r"}, {"rt", "serial=1\npass=a\rb\n\r"}, {"rb", "serial=1\r\npass=a\rb\r\n\r"}};
  for (const Case& c : cases) {
    fs::FilePtr owned = fs::OpenFile(L"pass.ini", c.mode);
    FILE* file = owned.get();
    ASSERT_NE(file, nullptr) << c.mode;
    char buffer[64];
    // The first pass ends on a lone "\r" at the end of the file, so the second also shows that no
    // half-read line end is carried across the rewind.
    for (int pass = 0; pass < 2; ++pass) {  // the second time after rewinding
      const size_t got = std::fread(buffer, 1, sizeof buffer, file);
      EXPECT_EQ(std::string(buffer, got), c.content) << c.mode << " pass " << pass;
      std::rewind(file);
    }
  }
}

// LC_ALL is asked first, then LC_MESSAGES, then LANG. In the fourth row LC_ALL is empty and
// skipped, so the Japanese LC_MESSAGES gives 1041 in spite of the English LANG.
TEST(PosixProcess, InterfaceLanguageFromTheLocale) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    uint16_t language;
  } const cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", 1041}, {nullptr, nullptr, "en_US.UTF-8", 1033},
      {"C", nullptr, "ja_JP.UTF-8", 1033},  // the first one set decides
      {"", "ja_JP.eucJP", "en_GB", 1041},   // an empty one counts as unset
      {nullptr, nullptr, nullptr, 1033},
  };
  for (const Case& c : cases) {
    // All three variables are set or unset in every row, so the locale of the machine running the
    // test has no say.
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv messages("LC_MESSAGES", c.lcMessages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(proc::UserDefaultUILanguage(), c.language) << (c.lang ? c.lang : "-");
  }
}

// Only the file name is taken from the running program; its real folder is replaced by the card
// root.
TEST(PosixProcess, ModulePathLiesInTheCardRoot) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(proc::ModulePath(), L"C:\\" + Utf8ToWide(self));
}

// The opener's own output, which desktop openers fill with every handler they try, lands in the
// user's state folder and never on the terminal the console front end writes to.
TEST(PosixProcess, ShellOpenHandsFilesToXdgOpen) {
  test::TempCard card;
  const std::string bin = Root(card) + "/bin";
  // Written whole, then renamed, so the test never reads half a file.
  card.Write("bin/xdg-open",
             "#!/bin/sh\necho 'no handler for pdf' >&2\necho 'trying the next one'\nprintf '%s' \"$1\" > " + bin +
                 "/opened.tmp && /bin/mv " + bin + "/opened.tmp " + bin + "/opened\n");
  chmod((card.Path() / "bin" / "xdg-open").c_str(), 0755);
  const std::string terminal = Root(card) + "/terminal";
  {
    ScopedEnv path("PATH", (Root(card) + "/bin").c_str());
    ScopedEnv state("XDG_STATE_HOME", (Root(card) + "/state").c_str());
    EXPECT_FALSE(proc::ShellOpen(L"new_qrv-i.exe", L"/e"));  // nothing is started with parameters
    // Standard error stands in for the terminal while the opener starts.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int shown = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(shown, STDERR_FILENO);
    const bool started = proc::ShellOpen(L"C:\\manual.pdf", L"");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(shown);
    ASSERT_TRUE(started);
  }
  bool opened = false;
  for (int i = 0; i < 500 && !opened; ++i) {
    opened = card.Exists("bin/opened");
    if (!opened) proc::SleepMs(10);
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(card.Read("bin/opened"), Root(card) + "/manual.pdf");
  EXPECT_EQ(card.Read("terminal"), "");
  EXPECT_EQ(card.Read("state/qrv-i/opener.log"),
            "xdg-open " + Root(card) + "/manual.pdf\nno handler for pdf\ntrying the next one\n");

  ScopedEnv empty("PATH", (Root(card) + "/nothing-here").c_str());
  EXPECT_FALSE(proc::ShellOpen(L"C:\\manual.pdf", L""));
}

}  // namespace
}  // namespace qrv
