// The Windows build over https under Wine, against reference servers that tests/e2e/https_wine.sh
// starts on Linux and names in the environment (these tests skip when run without it). The CA
// the servers' certificates chain to is the one built into this program (QRV_SERVER_CA_FILE):
// Wine's Schannel accepts any certificate when none is given, so the pin is what is tested.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "services/manual_download_fixture.h"
#include "transport/server.h"
#include "transport/tls.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// https://localhost:PORT of the server the script started under that name, or "".
std::wstring ServerNamed(const char* name) {
  const std::string port = Environment(name);
  return port.empty() ? std::wstring() : L"https://localhost:" + qrv::Utf8ToWide(port);
}

void WriteFile(const fsys::path& path, const std::string& bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// WinHTTP's machine-wide proxy for one test, as an administrator would set it; removed after.
class MachineProxy {
 public:
  explicit MachineProxy(const std::string& proxy) {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                    0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    std::vector<unsigned char> value;
    auto word = [&value](uint32_t w) {
      for (int i = 0; i < 4; ++i) value.push_back(static_cast<unsigned char>(w >> (8 * i)));
    };
    word(24);  // a 64-bit process
    word(0);
    word(2);  // a fixed proxy
    word(static_cast<uint32_t>(proxy.size()));
    value.insert(value.end(), proxy.begin(), proxy.end());
    word(0);  // no bypass list
    ok_ = RegSetValueExW(key_, L"WinHttpSettings", 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())) ==
          ERROR_SUCCESS;
  }
  ~MachineProxy() {
    RegDeleteValueW(key_, L"WinHttpSettings");
    RegCloseKey(key_);
  }
  bool ok() const { return ok_; }

 private:
  HKEY key_ = nullptr;
  bool ok_ = false;
};

class HttpsUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Environment("QRV_TEST_HTTPS_REPO").empty()) GTEST_SKIP() << "run by tests/e2e/https_wine.sh";
    ASSERT_FALSE(ServerCaPem().empty()) << "this build has no CA built in (QRV_SERVER_CA_FILE)";
    repo_ = fsys::path(qrv::Utf8ToWide(Environment("QRV_TEST_HTTPS_REPO")));
  }
  fsys::path repo_;
};

// A whole update over https, then the new utility from the https address the server names; the
// same through the PC's proxy (the script checks tinyproxy saw the CONNECT).
TEST_F(HttpsUnderWine, UpdatesDirectlyAndThroughTheProxy) {
  WriteFile(repo_ / "card" / "a.txt", "alpha");
  WriteFile(repo_ / "card" / "sub" / "b.bin", std::string(300000, 'Z'));
  const struct {
    const char* label;
    std::string proxy;
  } kCases[] = {{"direct", ""}, {"through the proxy", Environment("QRV_TEST_HTTPS_PROXY")}};
  for (const auto& c : kCases) {
    std::unique_ptr<MachineProxy> proxy;
    if (!c.proxy.empty()) {
      // Stored per protocol, as Windows does when the proxies differ: the http entry leads nowhere.
      proxy = std::make_unique<MachineProxy>("http=127.0.0.1:9;https=127.0.0.1:" + c.proxy);
      ASSERT_TRUE(proxy->ok()) << c.label;
    }
    WriteFile(repo_ / "client" / "version", "340");
    TempCard card;
    card.Write("sub/b.bin", "stale");
    const RunOutcome update = RunBatchUpdate(ServerNamed("QRV_TEST_HTTPS_GOOD"));
    EXPECT_EQ(update.BoxTexts(), std::vector<std::wstring>{}) << c.label;
    EXPECT_EQ(card.Read("a.txt"), "alpha") << c.label;
    EXPECT_EQ(card.Read("sub/b.bin"), std::string(300000, 'Z')) << c.label;
    EXPECT_EQ(card.Read("ver.dat").size(), 2 * 284u) << c.label;

    WriteFile(repo_ / "client" / "version", "341");
    WriteFile(repo_ / "client" / "qrv-i.exe", "MZ newer utility");
    const RunOutcome client = RunUpdateThroughDialog({.baseUrl = ServerNamed("QRV_TEST_HTTPS_GOOD")});
    EXPECT_EQ(client.BoxTexts(), std::vector<std::wstring>{}) << c.label;
    EXPECT_EQ(client.restarts, (std::vector<uintptr_t>{kRestartStartNewCopy})) << c.label;
    EXPECT_EQ(card.Read("new_qrv-i.exe"), "MZ newer utility") << c.label;
  }
  WriteFile(repo_ / "client" / "version", "340");
}

// Schannel with the built-in CA refuses each server before sending a byte; nothing on the card
// changes. A connection cut mid-file fails that file only. (The card's logs lie on its drive
// root, which a test folder is not: tests/e2e/https_wine.sh shows them kept with qrv-i.exe.)
TEST_F(HttpsUnderWine, RefusedServersAndABrokenTransferLoseNothing) {
  WriteFile(repo_ / "card" / "a.txt", "alpha");
  WriteFile(repo_ / "card" / "sub" / "b.bin", std::string(300000, 'Z'));
  const struct {
    const char* label;
    const char* server;
    std::vector<std::wstring> boxes;
  } kCases[] = {
      {"CA not built in", "QRV_TEST_HTTPS_UNKNOWN_CA", {L"Cannot connect to server"}},
      {"certificate for another host", "QRV_TEST_HTTPS_WRONG_HOST", {L"Cannot connect to server"}},
      {"expired certificate", "QRV_TEST_HTTPS_EXPIRED", {L"Cannot connect to server"}},
      {"plain HTTP behind an https address", "QRV_TEST_HTTPS_PLAIN", {L"Cannot connect to server"}},
      {"TLS cut mid-file", "QRV_TEST_HTTPS_CUT", {L"Download cannot be completed (1)", L"Update failed"}},
  };
  for (const auto& c : kCases) {
    const std::wstring base = ServerNamed(c.server);
    ASSERT_FALSE(base.empty()) << c.label << ": the script started no such server";
    TempCard card;
    card.Write("a.txt", "alpha");
    card.Write("sub/b.bin", "stale");
    card.Write("ver.dat", "old manifest");
    const RunOutcome outcome = RunBatchUpdate(base);
    EXPECT_EQ(outcome.BoxTexts(), c.boxes) << c.label;
    EXPECT_EQ(card.Read("sub/b.bin"), "stale") << c.label;
    EXPECT_EQ(card.Read("ver.dat"), "old manifest") << c.label;
    EXPECT_FALSE(card.Exists("~qrv-i.partial")) << c.label;
  }
}

TEST_F(HttpsUnderWine, ManualComesOverHttps) {
  WriteFile(repo_ / "manuals" / "guide.pdf", "%PDF-1.4 guide over https");
  ManualRun run;
  SetServerBaseUrlForTesting(ServerNamed("QRV_TEST_HTTPS_GOOD"));
  run.savePath = (run.card.Path() / "saved.pdf").wstring();
  run.saveName = L"saved.pdf";
  run.Download(L"12345", L"secret");
  EXPECT_TRUE(run.Messages().empty());
  EXPECT_EQ(run.Proposals(), (std::vector<std::wstring>{L"guide.pdf"}));
  EXPECT_EQ(run.card.Read("saved.pdf"), "%PDF-1.4 guide over https");
}

}  // namespace
}  // namespace qrv::test
