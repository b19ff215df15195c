// The Linux program's exit status after "qrv-i b", as a script that runs it sees it, and what a
// script that forgets the "b" sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/worker_job.h"
#include "support/scripted_responder.h"
#include "support/temp_card.h"
#include "update/update_harness.h"

#ifdef QRV_TEST_PROGRAM

namespace qrv::test {
namespace {

// Runs the program with `word` (none when null) in `folder` against `server`, standard input and
// output on /dev/null and standard error in `errors` when given; its exit status, or -1 when it
// did not exit by itself within 20 s.
int RunProgram(const std::filesystem::path& folder, const std::string& server, const char* word,
               const std::filesystem::path* errors = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    const int null = open("/dev/null", O_RDWR);
    const int err = errors == nullptr ? null : open(errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("QRV_UPDATE_SERVER", server.c_str(), 1);
    execl(QRV_TEST_PROGRAM, QRV_TEST_PROGRAM, word, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ProgramExitStatus, BatchRunsEndWithHowTheUpdateEnded) {
  const ServedFile file{"a.txt", "listed"};
  FakeUpdateServer server;
  ScriptedResponder silent(ScriptedAnswer{"", ScriptedAnswer::Then::kClose, false});
  const struct {
    const char* label;
    std::string list;  // empty: the whole list of `file`
    bool reachable;
    int status;
  } kCases[] = {
      {"complete", "", true, kRunComplete},
      {"login refused", "Ix", true, kRunLoginRefused},
      {"no server", "", false, kRunCannotConnect},
      {"an answer it cannot use", "Q?", true, kRunOtherFailure},
  };
  for (const auto& c : kCases) {
    TempCard card;
    card.Write("pass.ini", "serial=12345\npass=secret\n");
    server.Serve({file});
    if (!c.list.empty()) server.SetListAnswer(c.list);
    const std::string address = c.reachable ? server.server().BaseUrl() : silent.BaseUrl();
    EXPECT_EQ(RunProgram(card.Path(), address, "b"), c.status) << c.label;
  }
}

// Without a terminal no key can press a button: the window would wait for ever. The program says
// once how to run it unattended and ends before it asks the server anything.
TEST(ProgramExitStatus, WithoutATerminalOrBatchItSaysHowAndEnds) {
  FakeUpdateServer server;
  server.Serve({ServedFile{"a.txt", "listed"}});
  const char* const words[] = {nullptr, "e", "/x"};
  for (const char* word : words) {
    SCOPED_TRACE(word == nullptr ? "no word" : word);
    TempCard card;
    card.Write("pass.ini", "serial=12345\npass=secret\n");
    const std::filesystem::path errors = card.Path().parent_path() / (card.Path().filename().string() + ".err");
    EXPECT_EQ(RunProgram(card.Path(), server.server().BaseUrl(), word, &errors), 1);
    EXPECT_EQ(ReadAll(errors),
              "qrv-i: standard input is not a terminal, so no key can press a button; to update without one, run "
              "\"qrv-i b\"\n");
    std::filesystem::remove(errors);
    EXPECT_TRUE(server.server().Requests().empty());
    EXPECT_FALSE(card.Exists("a.txt"));
  }
}

}  // namespace
}  // namespace qrv::test

#endif
