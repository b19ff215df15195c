// https against the reference server with throw-away certificates made by openssl (Linux): a
// whole update and the new utility's download, the manual, the proxy tunnel, and every way the
// server's verification can fail, each of which must leave the card and its logs as they were.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "services/manual_download_fixture.h"
#include "support/tls_support_posix.h"
#include "transport/http_client.h"
#include "transport/server.h"
#include "transport/tls.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

namespace fsys = std::filesystem;

std::wstring HttpsBase(int port) { return L"https://localhost:" + std::to_wstring(port); }

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Each test trusts the throw-away CA as if the build had it built in, unless it says otherwise.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReferenceServer::Built()) GTEST_SKIP() << "qrv-update-server is not built";
    ASSERT_TRUE(Certificates().ok()) << "openssl could not make the test certificates";
    SetServerCaForTesting(Certificates().Pem("ca"));
  }
  void TearDown() override {
    SetServerCaForTesting(std::nullopt);
    SetSystemCaFileForTesting("");
  }
  static const TestCertificates& Certificates() { return TestCertificates::Get(); }
};

TEST_F(Https, UpdatesTheCardThenFetchesTheNewUtilityFromTheAddressTheServerNames) {
  TempCard repository;
  const fsys::path root = repository.Path();
  WriteWholeFile(root / "card" / "a.txt", "alpha");
  WriteWholeFile(root / "card" / "sub" / "b.bin", std::string(300000, '\x5A'));
  WriteWholeFile(root / "card" / "Reports" / "table.css", "body {}");
  WriteWholeFile(root / "client" / "version", "340");
  ReferenceServer server(root, "good");
  ASSERT_TRUE(server.ok()) << "qrv-update-server did not start with TLS";

  TempCard card;
  card.Write("logs/device.log", "log line");
  card.Write("sub/b.bin", "stale");
  const RunOutcome first = RunBatchUpdate(HttpsBase(server.port()));
  EXPECT_TRUE(first.boxes.empty()) << (first.boxes.empty() ? "" : qrv::WideToUtf8(first.boxes[0].text));
  EXPECT_EQ(card.Read("a.txt"), "alpha");
  EXPECT_EQ(card.Read("sub/b.bin"), std::string(300000, '\x5A'));
  EXPECT_EQ(card.Read("ver.dat").size(), 3 * 284u);
  EXPECT_FALSE(card.Exists("logs"));
  EXPECT_EQ(ReadWholeFile(root / "logs" / "12345" / "device.log"), "log line");

  // The server names https://localhost:PORT/client/qrv-i.exe; an http address would be refused.
  WriteWholeFile(root / "client" / "version", "341");
  WriteWholeFile(root / "client" / "qrv-i.exe", "MZ newer utility");
  const RunOutcome second = RunUpdateThroughDialog({.baseUrl = HttpsBase(server.port())});
  EXPECT_TRUE(second.boxes.empty());
  EXPECT_EQ(second.restarts, (std::vector<uintptr_t>{kRestartStartNewCopy}));
  EXPECT_EQ(card.Read("new_qrv-i.exe"), "MZ newer utility");
  EXPECT_TRUE(AnyLineHas(server.RequestLog(), "GET /client/qrv-i.exe 200"));
}

// Every refusal comes before a byte of the request is sent: the server never sees the
// credentials, and the card, its manifest and its logs stay as they were.
TEST_F(Https, RefusedServersGetNothingAndTheCardKeepsEverything) {
  enum class Trust { kBuiltIn, kSystem, kSystemWithEnvironment };
  const struct {
    const char* label;
    std::string certificate;  // "" serves plain HTTP behind the https address
    Trust trust;
  } kCases[] = {
      {"CA the program does not trust", "unknown-ca", Trust::kBuiltIn},
      {"certificate for another host", "wrong-host", Trust::kBuiltIn},
      {"expired certificate", "expired", Trust::kBuiltIn},
      {"plain HTTP server behind an https address", "", Trust::kBuiltIn},
      {"system store without the test CA", "good", Trust::kSystem},
      // OpenSSL's and curl's variables must not widen what the program trusts.
      {"system store, environment naming the test CA", "good", Trust::kSystemWithEnvironment},
  };
  const std::string caFile = Certificates().Certificate("ca").string();
  const std::string caDir = Certificates().Certificate("ca").parent_path().string();
  for (const auto& c : kCases) {
    TempCard repository;
    WriteWholeFile(repository.Path() / "card" / "a.txt", "alpha");
    ReferenceServer server(repository.Path(), c.certificate);
    ASSERT_TRUE(server.ok()) << c.label;
    SetServerCaForTesting(c.trust == Trust::kBuiltIn ? Certificates().Pem("ca") : std::string());
    if (c.trust == Trust::kSystemWithEnvironment) {
      setenv("SSL_CERT_FILE", caFile.c_str(), 1);
      setenv("SSL_CERT_DIR", caDir.c_str(), 1);
      setenv("CURL_CA_BUNDLE", caFile.c_str(), 1);
    }

    TempCard card;
    card.Write("a.txt", "stale");
    card.Write("logs/device.log", "log line");
    card.Write("ver.dat", "old manifest");
    const RunOutcome outcome = RunBatchUpdate(HttpsBase(server.port()));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");

    EXPECT_EQ(outcome.BoxTexts(), (std::vector<std::wstring>{L"Cannot connect to server"})) << c.label;
    EXPECT_EQ(card.Read("a.txt"), "stale") << c.label;
    EXPECT_EQ(card.Read("logs/device.log"), "log line") << c.label;
    EXPECT_EQ(card.Read("ver.dat"), "old manifest") << c.label;
    EXPECT_FALSE(AnyLineHas(server.RequestLog(), "/script/")) << c.label;
  }
}

// The connection breaks in the middle of a file: the run's download failure, the card's copy
// and the manifest untouched, no partial file left.
TEST_F(Https, TlsBrokenMidFileFailsThatDownloadAndKeepsTheCardsCopy) {
  TempCard repository;
  // Bytes that do not compress, so the answer crosses the link as long as the file is.
  std::string big(400000, '\0');
  std::mt19937 random(7);
  for (char& b : big) b = static_cast<char>(random());
  WriteWholeFile(repository.Path() / "card" / "big.bin", big);
  ReferenceServer server(repository.Path(), "good");
  ASSERT_TRUE(server.ok());
  CutRelay relay(server.port(), 150000);

  TempCard card;
  card.Write("big.bin", "old big");
  card.Write("ver.dat", "old manifest");
  const RunOutcome outcome = RunBatchUpdate(HttpsBase(relay.port()));

  EXPECT_GE(relay.cuts(), 1u);
  ASSERT_EQ(outcome.boxes.size(), 2u);
  EXPECT_EQ(outcome.boxes[0].text, L"Download cannot be completed (1)");
  EXPECT_EQ(outcome.boxes[1].text, L"Update failed");
  EXPECT_EQ(card.Read("big.bin"), "old big");
  EXPECT_EQ(card.Read("ver.dat"), "old manifest");
  EXPECT_FALSE(card.Exists("~qrv-i.partial"));
}

// A TLS server that answers the manual query with a text the test chooses and serves the PDF.
class ManualTlsServer {
 public:
  explicit ManualTlsServer(const TestCertificates& certificates)
      : server_(certificates.Certificate("good").c_str(), certificates.Key("good").c_str()) {
    server_.Post("/script/manual.php", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(answer, "text/plain");
    });
    server_.Get("/manuals/guide.pdf", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("%PDF-1.4 guide", "application/pdf");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind on, so a request made now waits in its queue.
  }
  ~ManualTlsServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string answer;

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

TEST_F(Https, ManualIsFetchedFromAnHttpsAddressOnly) {
  const struct {
    const char* label;
    std::string scheme;  // of the PDF's address in the answer
    bool fetched;
  } kCases[] = {
      {"https address", "https", true},
      {"plain http address", "http", false},
  };
  for (const auto& c : kCases) {
    ManualTlsServer server(Certificates());
    ASSERT_GT(server.port(), 0);
    server.answer = "PDF AT: " + c.scheme + "://localhost:" + std::to_string(server.port()) + "/manuals/guide.pdf";
    ManualRun run;
    SetServerBaseUrlForTesting(HttpsBase(server.port()));
    run.savePath = (run.card.Path() / "saved.pdf").wstring();
    run.saveName = L"saved.pdf";
    run.Download(L"12345", L"secret");
    if (c.fetched) {
      EXPECT_TRUE(run.Messages().empty()) << c.label;
      EXPECT_EQ(run.card.Read("saved.pdf"), "%PDF-1.4 guide") << c.label;
    } else {
      EXPECT_EQ(run.Messages(), (std::vector<std::wstring>{L"Invalid Response from server"})) << c.label;
      EXPECT_TRUE(run.Proposals().empty()) << c.label;
    }
  }
}

// The clients reach an https server through an HTTP proxy with CONNECT, and still verify it.
TEST_F(Https, ThroughTinyproxyByConnectStillVerified) {
  if (!TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed (tools/setup.sh installs it)";
  const struct {
    const char* label;
    std::string certificate;
    CURLcode result;
  } kCases[] = {
      {"trusted server", "good", CURLE_OK},
      {"server from an unknown CA", "unknown-ca", CURLE_PEER_FAILED_VERIFICATION},
  };
  const std::wstring previous = ServerBaseUrl();
  for (const auto& c : kCases) {
    TempCard repository;
    WriteWholeFile(repository.Path() / "card" / "a.txt", "alpha");
    ReferenceServer server(repository.Path(), c.certificate);
    ASSERT_TRUE(server.ok()) << c.label;
    TinyProxy proxy(server.port());
    ASSERT_TRUE(proxy.ok()) << c.label << ": tinyproxy did not start";
    SetServerBaseUrlForTesting(HttpsBase(server.port()));

    HttpClient client;
    client.SetProxy(proxy.Address());
    client.AddParam(L"serial=12345&pwd=secret&clientversion=340");
    client.SetUrl(ServerUrl(L"/script/update.php"));
    EXPECT_EQ(client.Perform(), c.result) << c.label;
    if (c.result == CURLE_OK) {
      ASSERT_GT(client.responseLength(), 0u) << c.label;
      EXPECT_EQ(client.response()[0], 'L') << c.label;
    }
    EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(server.port())), std::string::npos)
        << c.label << "\n"
        << proxy.Log();
  }
  SetServerBaseUrlForTesting(previous);
}

}  // namespace
}  // namespace qrv::test
