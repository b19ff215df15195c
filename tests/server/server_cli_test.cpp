// What the operator reads when a command cannot start: the address that could not be had, with
// which of the two it is and why; a flag given last without its value; a root that was missing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_fixture.h"

#ifdef QRV_SERVER_PROGRAM

namespace {

namespace fs = std::filesystem;

using qrv::server::test::CommandRun;
using qrv::server::test::RunServerCommand;

// A loopback port held by this test, so the server cannot have it.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ > 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServerCommandLine : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qrv-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    root_ = scratch_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
  fs::path root_;
};

TEST_F(ServerCommandLine, AnAddressInUseIsNamedWithItsRoleAndReason) {
  TakenPort taken;
  ASSERT_TRUE(taken.ok());
  const std::string root = root_.string();
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"devices' address",
       {"serve", "--root", root, "--listen", taken.Address()},
       "qrv-update-server: cannot listen on " + taken.Address() + " (devices): Address already in use\n"},
      {"admin address",
       {"serve", "--root", root, "--listen", "127.0.0.1:0", "--admin-listen", taken.Address()},
       "qrv-update-server: cannot listen on " + taken.Address() + " (admin): Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandRun outcome = RunServerCommand(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, c.message);
  }
}

TEST_F(ServerCommandLine, AFlagGivenLastWithoutItsValueSaysWhatIsMissing) {
  const std::string root = root_.string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"serve", "--root", root, "--database"}, "qrv-update-server: --database wants a postgresql:// URL after it\n"},
      {{"add-device", "12345", "--root"}, "qrv-update-server: --root wants a folder after it\n"},
      {{"serve", "--root", root, "--listen"}, "qrv-update-server: --listen wants HOST:PORT after it\n"},
      {{"serve", "--root", root, "--front-address"}, "qrv-update-server: --front-address wants an address after it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CommandRun outcome = RunServerCommand(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.errors, c.message);
  }
  EXPECT_FALSE(fs::exists(root_ / "state.db")) << "nothing was to be opened";
}

// The operator's first command names a root that does not exist yet: it is made, with its parents.
TEST_F(ServerCommandLine, AMissingRootIsMadeAndSaidSo) {
  const fs::path root = scratch_ / "new" / "repo";
  CommandRun added = RunServerCommand({"add-device", "--root", root.string(), "12345"}, "secret\n");
  EXPECT_EQ(added.status, 0) << added.errors;
  EXPECT_EQ(added.errors, "qrv-update-server: created the root folder " + root.string() + "\ndevice 12345 added\n");
  EXPECT_TRUE(fs::exists(root / "state.db"));

  // Once there, it is only used.
  CommandRun again = RunServerCommand({"add-device", "--root", root.string(), "12346"}, "secret\n");
  EXPECT_EQ(again.status, 0) << again.errors;
  EXPECT_EQ(again.errors, "device 12346 added\n");

  // A root that cannot be made: its parent is a file.
  std::ofstream(scratch_ / "file") << "x";
  const fs::path blocked = scratch_ / "file" / "repo";
  CommandRun refused = RunServerCommand({"add-device", "--root", blocked.string(), "12345"}, "secret\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors.rfind("qrv-update-server: cannot create the root folder " + blocked.string() + ": ", 0), 0u)
      << refused.errors;
}

}  // namespace

#endif
