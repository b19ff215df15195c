// The manual download's ways to an end before the file is opened, against a loopback server.
#include "services/manual_download.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "services/manual_download_fixture.h"

namespace qrv::test {
namespace {

// The expected status logs are put together from these pieces. Each verdict ends with a blank
// line, so a log that stops after kDownloading means the run ended with neither OK nor Error.
const std::wstring kConnecting = L"Connecting to server...";
const std::wstring kOk = L" OK\r\n\r\n";
const std::wstring kError = L" Error\r\n\r\n";
const std::wstring kDownloading = L"Downloading user manual...";
const std::wstring kSaveFailed = L"User manual downloaded failed: Error";

// The length goes along with the pointer, so the name is worked out from the answer's bytes and
// not from a terminator.
std::wstring Proposal(const std::string& answer) { return DefaultManualName(answer.data(), answer.size()); }

TEST(ManualDefaultName, IsABareFileNameOfAtMost99Characters) {
  struct Case {
    const char* name;
    std::string answer;
    std::wstring proposal;
  };
  const std::string base = "PDF AT: http://127.0.0.1:8080";
  // With ".pdf" the name has 154 characters. The proposal keeps the first 95 and the four of the
  // extension, which makes 99.
  const std::string longName(150, 'n');
  const Case cases[] = {
      {"usual", base + "/manuals/guide.pdf", L"guide.pdf"},
      {"line end dropped", base + "/manuals/guide.pdf\r\n", L"guide.pdf"},
      {"UTF-8 name", base + "/m/\xE5\x8F\x96\xE6\x89\xB1.pdf", L"\u53D6\u6271.pdf"},
      {"150 characters cut to 99, the extension kept", base + "/m/" + longName + ".pdf",
       std::wstring(95, L'n') + L".pdf"},
      {"a slash among the last three bytes is no separator; the bare name follows it", base + "/m/x.pdf/ab", L"ab.pdf"},
      {"a program name is made a PDF", base + "/m/guide.pdf.exe", L"guide.pdf.exe.pdf"},
      {"no extension", base + "/m/guide", L"guide.pdf"},
      {"upper-case extension", base + "/m/GUIDE.PDF", L"GUIDE.pdf"},
      {"trailing dot", base + "/m/guide.exe.", L"guide.exe..pdf"},
      {"backslash folder dropped", base + "/m/..\\..\\evil.pdf", L"evil.pdf"},
      {"drive dropped", base + "/m/C:evil.pdf", L"evil.pdf"},
      {"control characters dropped",
       base + "/m/a\tb\x01"
              "c.pdf",
       L"abc.pdf"},
      {"dot-dot is no name", base + "/m/..\r\n\r\n", L""},
      {"no slash before the fourth-last byte", "PDF AT: http://", L""},
      {"too short", "abc", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Proposal(c.answer), c.proposal);
  }
}

// One way for a download to end, with its input and all that may be observed afterwards: the log,
// the message boxes, the requests and the Save As proposals.
struct EndCase {
  const char* name;
  std::wstring serial;
  std::wstring password;
  // Configures the server (and the run) for the case; `pdfPath` is where a PDF would be fetched.
  std::function<void(ManualRun&)> setup;
  // Compared with the whole log. "before" is the text the fixture put there, so it means the run
  // never touched the log.
  std::wstring status;
  std::vector<std::wstring> messages;
  size_t manualRequests;
  // Added to manualRequests for the server's total, so a request to an unexpected path fails the
  // case too.
  size_t pdfRequests;
  // One name for each Save As that was opened; empty means the run ended before it asked.
  std::vector<std::wstring> proposals;
};

Reply Text(int status, const std::string& body) { return Reply(status, body, "text/plain"); }

// Sets up both halves of a good download. Cases call it first and then spoil one part, so only
// that part can be the cause of the failure.
void PdfAt(ManualRun& run, const std::string& path) {
  run.server.Answer("/script/manual.php", Text(200, "PDF AT: " + run.server.BaseUrl() + path));
  run.server.Answer(path, Reply(200, std::string(3000, 'P'), "application/pdf"));
}

// The cases cover the stages of a run: credentials, query, answer, PDF fetch, Save As and opening
// the chosen file. Each stage that fails must leave the later ones untouched, which the log and
// the request counts show.
TEST(ManualDownload, EndsWithItsMessageBeforeAnythingIsSaved) {
  const std::string longPath = "/manuals/" + std::string(150, 'L') + ".pdf";
  // The path alone has more than 600 characters. The client turns the URL down before sending, so
  // no PDF request is expected although the server would answer it.
  const std::string tooLongPath = "/manuals/" + std::string(600, 'x') + ".pdf";
  const EndCase cases[] = {
      {"empty serial", L"", L"pw", [](ManualRun&) {}, L"before", {L"Need User ID and Password"}, 0, 0, {}},
      {"empty password", L"123", L"", [](ManualRun&) {}, L"before", {L"Need User ID and Password"}, 0, 0, {}},
      {"server unreachable",
       L"123",
       L"pw",
       [](ManualRun& run) { run.server.Stop(); },
       kConnecting + kError,
       {L"Cannot connect to server"},
       0,
       0,
       {}},
      {"one-byte answer",
       L"123",
       L"pw",
       [](ManualRun& run) { run.server.Answer("/script/manual.php", Text(200, "P")); },
       kConnecting + kError,
       {L"Invalid Response from server"},
       1,
       0,
       {}},
      {"error page",
       L"123",
       L"pw",
       [](ManualRun& run) { run.server.Answer("/script/manual.php", Text(404, "<html>Not Found</html>")); },
       kConnecting + kError,
       {L"Error downloading data"},
       1,
       0,
       {}},
      {"error status on a well-formed answer",
       L"123",
       L"pw",
       [](ManualRun& run) {
         // The PDF itself stays available, so a worker that overlooked the 500 and followed the
         // address would show up as a second request.
         PdfAt(run, "/manuals/guide.pdf");
         run.server.Answer("/script/manual.php", Text(500, "PDF AT: " + run.server.BaseUrl() + "/manuals/guide.pdf"));
       },
       kConnecting + kError,
       {L"Error downloading data"},
       1,
       0,
       {}},
      {"PDF answered with an error page",
       L"123",
       L"pw",
       [](ManualRun& run) {
         PdfAt(run, "/manuals/missing.pdf");
         // The body starts as a PDF does, so the status is the only reason to reject it.
         run.server.Answer("/manuals/missing.pdf", Text(404, "%PDF-1.4 not really"));
         // A save target is set so that a wrongly accepted body would land in missing.pdf, which
         // the loop checks for.
         run.savePath = L"missing.pdf";
         run.saveName = L"missing.pdf";
       },
       kConnecting + kOk + kDownloading + kError,
       {L"Error downloading data"},
       1,
       1,
       {}},
      {"secure address",
       L"123",
       L"pw",
       [](ManualRun& run) {
         // The address is refused before the download is announced: the log ends after the first
         // OK, without the downloading line.
         run.server.Answer("/script/manual.php", Text(200, "PDF AT: https://127.0.0.1/m/guide.pdf"));
       },
       kConnecting + kOk,
       {L"Invalid Response from server"},
       1,
       0,
       {}},
      {"PDF fetch fails",
       L"123",
       L"pw",
       [](ManualRun& run) {
         // The query succeeds and the address then leads to a port other than the server's, so the
         // failure falls in the second stage and the server counts one request.
         run.server.Answer("/script/manual.php", Text(200, "PDF AT: http://127.0.0.1:1/manuals/guide.pdf"));
       },
       kConnecting + kOk + kDownloading + kError,
       {L"Error downloading data"},
       1,
       0,
       {}},
      {"URL longer than the client holds",
       L"123",
       L"pw",
       [&](ManualRun& run) { PdfAt(run, tooLongPath); },
       kConnecting + kOk + kDownloading + kError,
       {L"Error downloading data"},
       1,
       0,
       {}},
      {"Save As cancelled",
       L"123",
       L"pw",
       [](ManualRun& run) {
         PdfAt(run, "/manuals/guide.pdf");
         // The hook notes the proposal before it declines, so the name is expected even though
         // nothing is saved. The PDF has been fetched by then, and cancelling brings up no
         // message.
         run.saveAs = false;
       },
       kConnecting + kOk + kDownloading,
       {},
       1,
       1,
       {L"guide.pdf"}},
      {"long default name cut to 99",
       L"123",
       L"pw",
       [&](ManualRun& run) {
         // The name has 150 letters and ".pdf", so the proposal is 95 letters and ".pdf".
         PdfAt(run, longPath);
         run.saveAs = false;
       },
       kConnecting + kOk + kDownloading,
       {},
       1,
       1,
       {std::wstring(95, L'L') + L".pdf"}},
      {"chosen file cannot be opened",
       L"123",
       L"pw",
       [](ManualRun& run) {
         PdfAt(run, "/manuals/guide.pdf");
         // The folder does not exist and must not be created, so opening the file fails after a
         // complete fetch.
         run.savePath = L"no-such-folder\\guide.pdf";
         run.saveName = L"guide.pdf";
       },
       kConnecting + kOk + kDownloading + kError + kSaveFailed,
       {L"File cannot be saved"},
       1,
       1,
       {L"guide.pdf"}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case starts with no messages, proposals or requests from the case before.
    ManualRun run;
    // The setup needs the run's server, whose base URL goes into the answers, and must finish
    // before the worker sends its query.
    c.setup(run);
    run.Download(c.serial, c.password);
    EXPECT_EQ(run.StatusLog(), c.status);
    EXPECT_EQ(run.Messages(), c.messages);
    EXPECT_EQ(run.RequestsTo("/script/manual.php"), c.manualRequests);
    EXPECT_EQ(run.server.RequestCount(), c.manualRequests + c.pdfRequests);
    EXPECT_EQ(run.Proposals(), c.proposals);
    // No default extension: a typed name is saved as typed; only the proposal ends in ".pdf".
    EXPECT_EQ(run.Extensions(), std::vector<std::wstring>(c.proposals.size(), L""));
    EXPECT_FALSE(run.card.Exists("no-such-folder"));
    EXPECT_FALSE(run.card.Exists("missing.pdf"));
  }
}

// The one-byte answer ends the run right after the query, which leaves exactly one request to look
// at.
TEST(ManualDownload, QuerySendsSerialAndPasswordAsFormValues) {
  ManualRun run;
  run.server.Answer("/script/manual.php", Text(200, "P"));
  run.Download(L"12&34", L"p=1+2%");
  const std::vector<RecordedRequest> requests = run.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The reserved characters must be escaped: '&' becomes %26, '=' %3D, '+' %2B and '%' %25. A bare
  // '&' would start a new field, and a bare '+' would be read back as a space.
  EXPECT_EQ(requests[0].body, "serial=12%2634&pwd=p%3D1%2B2%25");
  // Decoding the fields must give back what was typed.
  EXPECT_EQ(requests[0].Field("serial"), "12&34");
  EXPECT_EQ(requests[0].Field("pwd"), "p=1+2%");
  EXPECT_EQ(requests[0].Header("User-Agent"), "qrv-updater/1.0");
}

}  // namespace
}  // namespace qrv::test
