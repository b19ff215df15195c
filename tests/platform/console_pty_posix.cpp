// The Linux program as a technician drives it from a terminal: the console front end on a
// pseudo-terminal, a typed serial number and password, then the update they start. What was
// typed must reach the server, as it would from the Windows dialog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "support/loopback_server.h"
#include "support/temp_card.h"

#ifdef QRV_TEST_PROGRAM

namespace {

using qrv::test::LoopbackServer;
using qrv::test::RecordedRequest;
using qrv::test::Reply;

class Terminal {
 public:
  Terminal(const std::filesystem::path& folder, const std::string& server) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      setenv("QRV_UPDATE_SERVER", server.c_str(), 1);
      execl(QRV_TEST_PROGRAM, QRV_TEST_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }
  void Type(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master_, bytes.data(), bytes.size()));
  }
  // Ctrl-D at the start of a line: the terminal's end of input.
  void EndInput() { ASSERT_EQ(1, write(master_, "\x04", 1)); }
  // Reads what the program writes until `text` appears after what was already looked at.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t found = output_.find(text, seen_);
      if (found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& Output() const { return output_; }
  // The exit status once Ended() saw the program end by itself, else -1.
  int ExitStatus() const { return pid_ == -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // True once the program has ended by itself within `limit`.
  bool Ended(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      // Keeps reading, so a program that still writes never blocks on a full terminal.
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n > 0) output_.append(buffer, static_cast<size_t>(n));
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int master_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

TEST(ConsoleTerminal, TypedCredentialsReachTheServer) {
  qrv::test::TempCard card;
  card.Write("pass.ini", "serial=11111\npass=old\n");
  LoopbackServer server;
  // Not a list: the run ends with its message, and the request is what this test looks at.
  server.Answer("/script/update.php", Reply{200, "X"});
  Terminal terminal(card.Path(), server.BaseUrl());
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitFor("Serial number: 11111")) << terminal.Output();

  // The key of each field stands in the hint as "[key] Label: value".
  const auto keyOf = [&](const std::string& label) {
    const size_t at = terminal.Output().rfind("] " + label + ":");
    return at == std::string::npos || at < 2 ? std::string() : terminal.Output().substr(at - 1, 1);
  };
  const std::string serialKey = keyOf("Serial number");
  const std::string passwordKey = keyOf("Password");
  ASSERT_FALSE(serialKey.empty()) << terminal.Output();
  ASSERT_FALSE(passwordKey.empty()) << terminal.Output();
  terminal.Type(serialKey);
  terminal.Type("67890");
  ASSERT_TRUE(terminal.WaitFor("Serial number: 67890")) << terminal.Output();
  terminal.Type(passwordKey);
  ASSERT_TRUE(terminal.WaitFor("Password [")) << terminal.Output();
  // The prompt comes once the echo is off.
  terminal.Type("new & secret");
  ASSERT_TRUE(terminal.WaitFor("Password: ************")) << terminal.Output();
  // Enter presses the default button, which starts the update.
  terminal.Type("");
  ASSERT_TRUE(terminal.WaitFor("qrv-i: ")) << terminal.Output();

  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  const RecordedRequest& list = requests.front();
  EXPECT_EQ("/script/update.php", list.path);
  EXPECT_EQ("67890", list.Field("serial"));
  EXPECT_EQ("new & secret", list.Field("pwd"));
  EXPECT_EQ(std::string::npos, terminal.Output().find("secret")) << "the password was shown:\n" << terminal.Output();
}

// The hint says a key waits for Enter; a line that is no key says so rather than repeating it.
TEST(ConsoleTerminal, KeysAreFollowedByEnterAndAnUnknownKeySaysSo) {
  qrv::test::TempCard card;
  card.Write("pass.ini", "serial=11111\npass=secret\n");
  Terminal terminal(card.Path(), "http://127.0.0.1:1");
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitFor("(type a key, then Enter)")) << terminal.Output();
  terminal.Type("zz");
  ASSERT_TRUE(terminal.WaitFor("\"zz\" is no key here: type a key in brackets, then Enter\r\n")) << terminal.Output();
  terminal.Type("x");
  EXPECT_TRUE(terminal.Ended(std::chrono::seconds(10))) << terminal.Output();
  EXPECT_EQ(std::string::npos, terminal.Output().find("[x] Exit", terminal.Output().find("is no key here")))
      << "the hint was printed again:\n"
      << terminal.Output();
}

// Exit and Esc end the program while the key reader waits for the next line. The end used to
// hang on standard input's lock most of the time, so each key is tried several times.
TEST(ConsoleTerminal, ExitAndEscEndTheProgram) {
  const struct {
    const char* name;
    std::string typed;
  } keys[] = {{"x for Exit", "x"}, {"Esc", "\x1b"}};
  for (const auto& key : keys) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      SCOPED_TRACE(std::string(key.name) + ", attempt " + std::to_string(attempt));
      qrv::test::TempCard card;
      card.Write("pass.ini", "serial=11111\npass=secret\n");
      Terminal terminal(card.Path(), "http://127.0.0.1:1");
      ASSERT_TRUE(terminal.Started());
      ASSERT_TRUE(terminal.WaitFor("[x] Exit")) << terminal.Output();
      terminal.Type(key.typed);
      EXPECT_TRUE(terminal.Ended(std::chrono::seconds(10))) << terminal.Output();
    }
  }
}

// Ctrl-D ends the program as Exit does: at once while Exit is on offer, and during an update once
// the run has ended and offers it again (the server holds its answer until the key was read).
TEST(ConsoleTerminal, CtrlDEndsTheProgramAsExitDoes) {
  for (const bool duringUpdate : {false, true}) {
    SCOPED_TRACE(duringUpdate ? "during an update" : "while Exit is on offer");
    qrv::test::TempCard card;
    card.Write("pass.ini", "serial=11111\npass=secret\n");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer server;
    server.SetDefault([released](const RecordedRequest&) {
      released.wait_for(std::chrono::seconds(20));
      return Reply{200, "X"};
    });
    Terminal terminal(card.Path(), server.BaseUrl());
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitFor("[x] Exit")) << terminal.Output();
    if (duringUpdate) {
      terminal.Type("");
      ASSERT_TRUE(terminal.WaitFor("Connecting to server...")) << terminal.Output();
      terminal.EndInput();
      ASSERT_TRUE(terminal.WaitFor("Ctrl-D: the program ends once Exit is on offer again")) << terminal.Output();
      release.set_value();
      // The run's own end comes first: the answer it could not use, shown as its box.
      ASSERT_TRUE(terminal.WaitFor("qrv-i: ")) << terminal.Output();
    } else {
      release.set_value();
      terminal.EndInput();
    }
    EXPECT_TRUE(terminal.Ended(std::chrono::seconds(10))) << terminal.Output();
    EXPECT_EQ(terminal.ExitStatus(), 0) << terminal.Output();
    EXPECT_EQ(server.Requests().size(), duringUpdate ? 1u : 0u);
  }
}

}  // namespace

#endif
