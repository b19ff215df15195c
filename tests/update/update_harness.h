// Whole update runs for tests: a card folder, a loopback update server that serves a list of
// files, and the real main dialog driven on its own user-interface thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status_channel.h"
#include "support/loopback_server.h"
#include "support/temp_card.h"

namespace qrv::test {

struct ServedFile {
  std::string name;  // as the record carries it, backslash separators
  std::string content;
  uint8_t manifestCheck = 0;
  std::string stamp;  // up to 15 bytes, zero-padded
};

std::string Md5Bytes(const std::string& bytes);
// One 284-byte record: size big-endian (wire) or little-endian (manifest).
std::string RecordBytes(const ServedFile& file, bool bigEndian);
std::string RecordBytes(const std::string& name, uint32_t size, const std::string& stamp, uint8_t manifestCheck,
                        const std::string& digest, bool bigEndian);
std::string ListAnswerFor(const std::vector<ServedFile>& files);
std::string ManifestFor(const std::vector<ServedFile>& files);

// A loopback update server: update.php answers `listAnswer`, get.php "BF" + the file of the
// index asked for (or a reply set for that index), the log scripts answer "OK".
class FakeUpdateServer {
 public:
  FakeUpdateServer();
  void Serve(const std::vector<ServedFile>& files);
  void SetListAnswer(const std::string& bytes);
  void SetFileReply(int index, const std::string& body);
  // Called on the server's thread with the index of every file request before it is answered,
  // so a test can hold answers back.
  void HoldFileAnswers(std::function<void(int index)> hold);
  // The update.php answer sets this cookie ("name=value").
  void SetListCookie(const std::string& cookie);
  // The update.php answer says what the server understands ("X-Qrv-Features: <tokens>").
  void OfferFeatures(const std::string& tokens);
  // get.php indices asked for ("-1" for the closing request). File requests travel side by side,
  // so the indices between closing requests are given in ascending order, not as they arrived.
  std::vector<std::string> FileRequests() const;
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  LoopbackServer& server() { return server_; }

 private:
  mutable std::mutex mutex_;
  std::string listAnswer_;
  std::vector<ServedFile> files_;
  std::vector<std::pair<int, std::string>> fileReplies_;
  std::function<void(int)> hold_;
  std::string listCookie_;
  std::string features_;
  LoopbackServer server_;
};

// The file requests of a run that stopped at record `failing` of `count`: every record up to it,
// any later ones that were sent ahead (their answers thrown away), and the closing request once,
// after every record up to the failing one.
void ExpectRequestsUpTo(const std::vector<std::string>& requests, int failing, int count, const std::string& label);
// No temporary file or partial of a download is left in the card root.
void ExpectNoTemporaries(const TempCard& card, const std::string& label);

struct Box {
  std::wstring text;
  unsigned flags = 0;
};

struct RunOutcome {
  std::wstring status;              // the status box (the log itself in batch mode)
  std::vector<Box> boxes;           // message boxes in the order shown
  std::vector<uintptr_t> restarts;  // wParam of every WM_JOB_RESTART the window got
  bool closedByItself = false;      // the window ended without being told to
  int runStatus = -1;               // the RunStatus of the run, as the exit status has it

  std::vector<std::wstring> BoxTexts() const;
};

struct RunOptions {
  bool batch = false;
  // Let the window act on WM_JOB_RESTART 1 and 2 (prepare, check, start); otherwise it only
  // records them, so the test can look at "new_qrv-i.exe".
  bool actOnRestart = false;
  std::wstring baseUrl;  // the server to use
  std::string passIni = "serial=12345\npass=secret\n";
  // How long the run may take before the test counts it as hanging.
  int runLimitMs = 60000;
};

// Runs one update through the main dialog, with `passIni` written to the card first.
RunOutcome RunUpdateThroughDialog(const RunOptions& options);
// A batch run against `baseUrl` with the default pass.ini.
RunOutcome RunBatchUpdate(const std::wstring& baseUrl);

}  // namespace qrv::test
