// The Linux program's exit status after "qrv-i b", as a script that runs it sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/worker_job.h"
#include "support/scripted_responder.h"
#include "support/temp_card.h"
#include "update/update_harness.h"

#ifdef QRV_TEST_PROGRAM

namespace qrv::test {
namespace {

// Runs the program with `word` in `folder` against `server`, its output discarded; its exit status,
// or -1 when it did not exit by itself.
int RunProgram(const std::filesystem::path& folder, const std::string& server, const char* word) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("QRV_UPDATE_SERVER", server.c_str(), 1);
    execl(QRV_TEST_PROGRAM, QRV_TEST_PROGRAM, word, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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

}  // namespace
}  // namespace qrv::test

#endif
