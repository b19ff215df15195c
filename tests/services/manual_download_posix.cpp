// Manual downloads that reach the saved file and the shell's "open": an xdg-open of our own on
// PATH records what it was asked to open; a file-size limit makes the save fail part-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/file_size_limit_posix.h"
#include "platform/posix/headless.h"
#include "platform/text.h"
#include "platform/ui_driver.h"
#include "services/manual_download_fixture.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

// Puts a recording xdg-open first on PATH for the test's lifetime.
class FakeOpener {
 public:
  // The process id in the folder name keeps test processes that run at the same time out of each
  // other's scripts and records.
  FakeOpener() : dir_(fsys::temp_directory_path() / ("qrv-opener-" + std::to_string(getpid()))) {
    fsys::create_directories(dir_);
    record_ = dir_ / "opened.txt";
    // Opened returns the first line it finds, so a record left in a folder of the same name would
    // pass for this test's.
    fsys::remove(record_);
    const fsys::path script = dir_ / "xdg-open";
    // The unnamed stream closes at the end of the statement, so the script is complete on disk
    // before it is made executable. The script appends its first argument as one line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fsys::permissions(script, fsys::perms::owner_all);
    const char* path = std::getenv("PATH");
    previousPath_ = path != nullptr ? path : "";
    // The spawned process inherits this environment, so PATH has to change before the download
    // starts. The old value stays behind the new folder, and the other programs are still found.
    setenv("PATH", (dir_.string() + ":" + previousPath_).c_str(), 1);
  }
  ~FakeOpener() {
    setenv("PATH", previousPath_.c_str(), 1);
    // With an error code, remove_all reports a failed removal without throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fsys::remove_all(dir_, ignored);
  }
  // What the opener was asked to open, waiting for the spawned process to write it.
  std::string Opened(int waitMs) const {
    // The file is opened afresh on each try because it may not exist until the spawned script has
    // run. A wait of 300 gives 16 tries, at 0, 20 and so on up to 300.
    for (int waited = 0; waited <= waitMs; waited += 20) {
      std::ifstream in(record_);
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty result means that nothing was recorded within the whole wait.
    return "";
  }

 private:
  fsys::path dir_;
  fsys::path record_;
  std::string previousPath_;
};

using qrv::test::FileSizeLimit;

// Returns exactly `size` bytes. The filler depends on its position, so a lost or shifted block
// usually shows in a comparison: the first byte after the nine-byte header is 'a' + 9, or 'j'.
std::string PdfBytes(size_t size) {
  std::string pdf = "%PDF-1.4\n";
  while (pdf.size() < size) pdf.push_back(static_cast<char>('a' + pdf.size() % 26));
  // Cuts the header when `size` is below nine; size 0 gives an empty body.
  pdf.resize(size);
  return pdf;
}

// The address in the answer carries the loopback server's own base URL, so the second request
// comes back to the same server. A test that removes the Save As hook leaves the two save names
// unused.
void ServePdf(ManualRun& run, const std::string& pdf) {
  run.server.Answer("/script/manual.php", Reply(200, "PDF AT: " + run.server.BaseUrl() + "/manuals/guide.pdf"));
  run.server.Answer("/manuals/guide.pdf", Reply(200, pdf, "application/pdf"));
  run.savePath = L"saved.pdf";
  run.saveName = L"saved.pdf";
}

TEST(ManualDownloadPosix, SavesTheManualAndOpensIt) {
  // The empty PDF is a case of its own: a body of no bytes must still be saved and opened, not
  // taken for a failed download.
  for (size_t size : {size_t{300 * 1024}, size_t{0}}) {
    SCOPED_TRACE(size);
    FakeOpener opener;
    ManualRun run;
    const std::string pdf = PdfBytes(size);
    ServePdf(run, pdf);
    run.Download(L"123", L"pw");
    EXPECT_EQ(run.StatusLog(),
              L"Connecting to server... OK\r\n\r\nDownloading user manual... OK\r\n\r\nUser manual:\r\n  * saved.pdf");
    EXPECT_TRUE(run.Messages().empty());
    EXPECT_EQ(run.Proposals(), std::vector<std::wstring>{L"guide.pdf"});
    // Read gives the content and `exists` separately, as the empty PDF's content alone could not
    // tell an empty file from none.
    bool exists = false;
    EXPECT_EQ(run.card.Read("saved.pdf", &exists), pdf);
    EXPECT_TRUE(exists);
    // The opener is a separate process that may still be running when Download returns, hence the
    // long wait.
    const std::string opened = opener.Opened(5000);
    EXPECT_NE(opened.find("saved.pdf"), std::string::npos) << opened;
    // The counters went out in kibibytes.
    const std::vector<std::wstring> labels = run.Labels();
    ASSERT_FALSE(labels.empty());
    // The first label is the one the fixture set before the window opened; the worker changes it
    // to "KB" later.
    EXPECT_EQ(labels.front(), L"Files");
    EXPECT_EQ(labels.back(), L"KB");
    if (size > 0) {
      // 300 * 1024 bytes are 307200, which gives a step count of 300.
      EXPECT_EQ(run.Channel().stepCount.load(), static_cast<int32_t>(size / 1024));
    }
    // The window hid both controls when it opened, so the download must have shown them.
    EXPECT_TRUE(ui::Visible(run.window(), IDC_PROGRESS_TOTAL));
    EXPECT_TRUE(ui::Visible(run.window(), IDC_STEP_LABEL));
  }
}

// The console's Save As takes the typed name as it is: only the proposal is a PDF's.
TEST(ManualDownloadPosix, ATypedNameIsSavedAsTyped) {
  const struct {
    const char* typed;
    const char* saved;
  } cases[] = {
      {"mymanual", "mymanual"},
      {"notes.txt", "notes.txt"},
      {"", "guide.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeOpener opener;
    ManualRun run;
    const std::string pdf = PdfBytes(2048);
    ServePdf(run, pdf);
    // With the fixture's hook gone, Save As asks on the console, where the line reader below
    // answers.
    ws::SetSaveAsHook(nullptr);
    std::vector<std::string> prompts;
    // The reader refers to `prompts` and `c`, so it is taken away again before either goes out of
    // scope.
    headless::SetLineReader([&](const std::string& prompt, std::string* line) {
      prompts.push_back(prompt);
      *line = c.typed;
      return true;
    });
    run.Download(L"123", L"pw");
    headless::SetLineReader(nullptr);
    // One prompt is expected, with the proposal in brackets. An empty line accepts that proposal,
    // so the third case is saved as guide.pdf.
    EXPECT_EQ(prompts, std::vector<std::string>{"Save as [guide.pdf] (- cancels): "});
    bool exists = false;
    EXPECT_EQ(run.card.Read(c.saved, &exists), pdf);
    EXPECT_TRUE(exists);
    EXPECT_EQ(run.StatusLog(),
              L"Connecting to server... OK\r\n\r\nDownloading user manual... OK\r\n\r\n"
              L"User manual:\r\n  * " +
                  Utf8ToWide(c.saved));
    if (std::string(c.typed) != c.saved) EXPECT_FALSE(run.card.Exists(std::string(c.typed) + ".pdf"));
  }
}

TEST(ManualDownloadPosix, SaveCutShortIsReportedAndNotOpened) {
  FakeOpener opener;
  ManualRun run;
  ServePdf(run, PdfBytes(64 * 1024));
  {
    // 64 KiB against a limit of 4096 bytes lets the file open and fails the write after it has
    // begun. The inner block confines the limit to the download.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    run.Download(L"123", L"pw");
  }
  EXPECT_EQ(run.StatusLog(),
            L"Connecting to server... OK\r\n\r\nDownloading user manual... Error\r\n\r\n"
            L"User manual downloaded failed: Error");
  EXPECT_EQ(run.Messages(), std::vector<std::wstring>{L"File cannot be saved"});
  // The part that was written must not stay behind as a damaged manual.
  EXPECT_FALSE(run.card.Exists("saved.pdf"));
  // Nothing is expected here, so this spends the full wait to give a wrongly started opener time
  // to write.
  EXPECT_EQ(opener.Opened(300), "");
}

}  // namespace
}  // namespace qrv::test
