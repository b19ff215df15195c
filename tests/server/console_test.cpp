// The operator's console over HTTP: who may sign in, which changes are taken, what a page may
// show and which files it hands out; on SQLite and on PostgreSQL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "admin/console.h"
#include "console_fixture.h"
#include "fleet/sessions.h"
#include "support/tls_support_posix.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture but a suite name of its own, under which these tests are
// instantiated for both backends.
class ConsoleTest : public ConsoleFixture {};

TEST_P(ConsoleTest, SignInGivesAStrictHttpOnlyCookieWhoseHashAloneIsStored) {
  httplib::Client admin = Admin();
  httplib::Result page = admin.Get("/releases");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");

  httplib::Result huge =
      admin.Post("/login", "password=" + std::string(kMaxConsoleFormBytes, 'x'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  httplib::Result wrong = admin.Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  httplib::Result signedIn =
      admin.Post("/login", {{"Origin", Origin()}}, "password=correct+horse+7", "application/x-www-form-urlencoded");
  ASSERT_TRUE(signedIn);
  ASSERT_EQ(signedIn->status, 303);
  std::string setCookie = signedIn->get_header_value("Set-Cookie");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(setCookie, match, std::regex("QRVCONSOLE=([0-9a-f]{64})(; .*)")));
  std::string token = match[1];
  std::string attributes = match[2];
  for (const char* wanted : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=28800"}) {
    EXPECT_NE(attributes.find(wanted), std::string::npos) << wanted << " in " << setCookie;
  }
  EXPECT_EQ(attributes.find("Secure"), std::string::npos) << "plain HTTP cannot keep a Secure cookie";

  // The store knows the session by the token's hash only, and the password by its salted hash.
  EXPECT_TRUE(store_->FindAdminSession(SessionStore::TokenHash(token), NowMs()).ok());
  EXPECT_TRUE(store_->FindAdminSession(token, NowMs()).missing());
  std::string record = Got(store_->AdminPassword());
  EXPECT_EQ(record.rfind("pbkdf2-sha256$", 0), 0u) << record;
  EXPECT_EQ(record.find("horse"), std::string::npos);

  std::string cookie = "QRVCONSOLE=" + token;
  page = admin.Get("/releases", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"release-" + std::to_string(first_) + "\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  // Signing out ends the session in the store, not just in the browser.
  httplib::Result out = admin.Post("/logout", {{"Cookie", cookie}, {"Origin", Origin()}}, "csrf=" + Csrf(cookie),
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(admin.Get("/releases", {{"Cookie", cookie}})->status, 303);

  // A new password ends every session.
  cookie = SignIn();
  ASSERT_EQ(admin.Get("/releases", {{"Cookie", cookie}})->status, 200);
  std::string error;
  ASSERT_TRUE(store_->SetAdminPassword(HashPassword("another password"), &error)) << error;
  EXPECT_EQ(admin.Get("/releases", {{"Cookie", cookie}})->status, 303);
}

TEST_P(ConsoleTest, EveryChangeNeedsTheSessionsTokenAndComesFromTheConsolesOrigin) {
  std::string cookie = SignIn();
  std::string csrf = Csrf(cookie);
  ASSERT_FALSE(csrf.empty());
  std::string other = SignIn();
  std::string release = "release=" + std::to_string(first_);
  std::string offByOne = csrf.substr(0, csrf.size() - 1) + (csrf.back() == '0' ? "1" : "0");
  struct Case {
    const char* label;
    bool withCookie;
    std::string origin;
    std::string fetchSite;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", true, Origin(), "same-origin", release, 403},
      {"another session's token", true, Origin(), "same-origin", release + "&csrf=" + Csrf(other), 403},
      {"a token one digit off", true, Origin(), "", release + "&csrf=" + offByOne, 403},
      {"another site's origin", true, "http://127.0.0.1:1", "", release + "&csrf=" + csrf, 403},
      {"an opaque origin", true, "null", "", release + "&csrf=" + csrf, 403},
      {"the browser says cross-site", true, "", "cross-site", release + "&csrf=" + csrf, 403},
      {"no session", false, Origin(), "same-origin", release + "&csrf=" + csrf, 403},
      {"the console's own form", true, Origin(), "same-origin", release + "&csrf=" + csrf, 303},
  };
  httplib::Client admin = Admin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Got(store_->CurrentRelease()), second_);
    httplib::Headers headers;
    if (c.withCookie) headers.emplace("Cookie", cookie);
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.fetchSite.empty()) headers.emplace("Sec-Fetch-Site", c.fetchSite);
    httplib::Result result = admin.Post("/releases/make-current", headers, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
  EXPECT_EQ(Got(store_->CurrentRelease()), first_);
  httplib::Result page = admin.Get("/releases?current=" + std::to_string(first_), {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Release " + std::to_string(first_) + " is current"), std::string::npos);
}

TEST_P(ConsoleTest, FailedSignInsAreLimitedPerAddress) {
  httplib::Client admin = Admin();
  // Uses up exactly the allowed number of failures, each still answered as a wrong password. The
  // next attempt gets 429 although its password is right, because the limit is applied first.
  for (unsigned i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    EXPECT_EQ(admin.Post("/login", "password=guess" + std::to_string(i), "application/x-www-form-urlencoded")->status,
              403);
  }
  httplib::Result refused = admin.Post("/login", "password=correct+horse+7", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_FALSE(refused->has_header("Set-Cookie")) << "the right password is not even tried";

  // Another address is not held back by the first one's guesses.
  Wire wire(server_->AdminPort(), "127.0.0.2");
  ASSERT_TRUE(wire.Ok());
  std::string body = "password=correct+horse+7";
  // The request is written out by hand on the raw connection, so Content-Length has to match the
  // body, 24 bytes here, for the server to know where the form ends.
  wire.Send(
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  WireAnswer answer = wire.ReadAnswer(10000);
  EXPECT_EQ(answer.status, 303);
  EXPECT_NE(answer.head.find("QRVCONSOLE="), std::string::npos);
}

TEST_P(ConsoleTest, SessionsEndAtTheirExpiry) {
  constexpr int64_t kT0 = 1700000000000;
  ASSERT_TRUE(store_->CreateAdminSession("h1", "c1", kT0, kT0 + 1000));
  EXPECT_EQ(Got(store_->FindAdminSession("h1", kT0 + 999)), "c1");
  EXPECT_TRUE(store_->FindAdminSession("h1", kT0 + 1000).missing());
  store_->EndAdminSession("h1");
  EXPECT_TRUE(store_->FindAdminSession("h1", kT0).missing());
}

TEST_P(ConsoleTest, LogsAreListedEscapedAndDownloadedAsAttachmentsByListedPathsOnly) {
  // A name a device may send (no separator, no control byte) that is markup all the same.
  const std::string name = "a<b>&\"x'.log";
  repo_.Write("logs/10001/" + name, "LOG ONE");
  std::string error;
  ASSERT_TRUE(store_->AddLogUpload(LogUploadRow{"10001", name, 7, NowMs()}, &error)) << error;
  std::string cookie = SignIn();
  httplib::Client admin = Admin();
  httplib::Result page = admin.Get("/devices/10001", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("a&lt;b&gt;&amp;&quot;x&#39;.log"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>"), std::string::npos) << "a file name became markup";
  std::smatch match;
  // The match runs up to the closing quote of the attribute, which works only because a quote
  // inside the name does not appear raw in the link.
  ASSERT_TRUE(std::regex_search(page->body, match, std::regex("href=\"(/logs/10001/[^\"]+)\" download")));
  // Undoes the page's escaping of '&', as a browser does with an attribute before it requests the
  // address.
  std::string href = std::regex_replace(match[1].str(), std::regex("&amp;"), "&");

  httplib::Result file = admin.Get(href, {{"Cookie", cookie}});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "LOG ONE");
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  // In the offered file name the five characters < > & " ' each become an underscore, so
  // a<b>&"x'.log turns into a_b___x_.log with the serial in front. Only the start of the header is
  // compared, so more may follow it.
  EXPECT_EQ(file->get_header_value("Content-Disposition").rfind("attachment; filename=\"10001-a_b___x_.log\"", 0), 0u)
      << file->get_header_value("Content-Disposition");
  EXPECT_EQ(admin.Get(href)->status, 303) << "signed out";

  // Files the store does not list, names that leave the device's folder, and links are not handed out.
  repo_.Write("logs/10001/unlisted.log", "not uploaded");
  // The link points at a file outside the device's folder and is entered in the store on the next
  // line, so its refusal cannot be explained by a missing row.
  fs::create_symlink(repo_.Root() / "state.db", repo_.Root() / "logs/10001/link.log");
  ASSERT_TRUE(store_->AddLogUpload(LogUploadRow{"10001", "link.log", 1, NowMs()}, &error)) << error;
  // Besides the unlisted file and the link, these try to climb out with plain dots, with dots
  // written as %2e and with a slash written as %2f, and one names no file at all. All get the same
  // 404.
  for (const char* path : {"/logs/10001/unlisted.log", "/logs/10001/link.log", "/logs/10001/../10002/x.log",
                           "/logs/10001/%2e%2e/state.db", "/logs/10001", "/logs/..%2fstate.db"}) {
    SCOPED_TRACE(path);
    httplib::Result refused = admin.Get(path, {{"Cookie", cookie}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
  }
}

TEST_P(ConsoleTest, ADisabledDeviceCannotLogInUntilEnabled) {
  std::string cookie = SignIn();
  std::string csrf = Csrf(cookie);
  httplib::Client admin = Admin();
  httplib::Headers headers = {{"Cookie", cookie}, {"Origin", Origin()}};
  httplib::Result off =
      admin.Post("/devices/disable", headers, "serial=10001&csrf=" + csrf, "application/x-www-form-urlencoded");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 303);
  EXPECT_TRUE(store_->FindDevice("10001")->disabled);
  // The password is the right one, so the 403 comes from the disabled mark; the same login gives
  // 200 once the device is enabled again.
  EXPECT_EQ(Device(*server_, "10001", "pw-10001").Login()->status, 403);
  EXPECT_EQ(
      admin.Post("/devices/enable", headers, "serial=10001&csrf=" + csrf, "application/x-www-form-urlencoded")->status,
      303);
  EXPECT_EQ(Device(*server_, "10001", "pw-10001").Login()->status, 200);
  EXPECT_EQ(
      admin.Post("/devices/disable", headers, "serial=99999&csrf=" + csrf, "application/x-www-form-urlencoded")->status,
      404);
}

// The command takes the password from standard input only, never from its arguments.
TEST_P(ConsoleTest, SetAdminPasswordReadsStandardInput) {
  std::string command =
      "set-admin-password --root " + repo_.Root().string() + (database_.empty() ? "" : " --database " + database_);
  auto run = [](const std::string& line, const std::string& input) {
    return RunServerCommand(Words(line), input).status;
  };
  EXPECT_EQ(run(command + " a-password-in-argv", ""), 2);
  EXPECT_EQ(run(command, "short\n"), 1);
  EXPECT_TRUE(CheckPassword(Got(store_->AdminPassword()), kOperatorPassword)) << "unchanged";
  EXPECT_EQ(run(command, "the new operator password\r\n"), 0);
  EXPECT_TRUE(CheckPassword(Got(store_->AdminPassword()), "the new operator password"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

// Sends `request` over TLS to 127.0.0.1:port without checking the certificate; what comes back.
std::string TlsExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A new client context does not verify the server's certificate unless told to, so nothing more
  // is needed to accept the test certificate.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* tls = SSL_new(context);
  // The steps stop at the first that fails, which leaves the answer empty for the caller's check
  // to report.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_set_fd(tls, fd) == 1 &&
      SSL_connect(tls) == 1 && SSL_write(tls, request.data(), static_cast<int>(request.size())) > 0) {
    char buffer[4096];
    // Reads until the server ends the connection, so the request has to ask for Connection: close
    // or this loop would go on waiting.
    for (int n; (n = SSL_read(tls, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  // Freeing the SSL object does not close a socket given to it by SSL_set_fd, so the descriptor is
  // closed separately.
  SSL_free(tls);
  SSL_CTX_free(context);
  ::close(fd);
  return answer;
}

TEST(ConsoleTls, WithACertificateTheAdminAddressSpeaksTlsAndTheCookieIsSecure) {
  const qrv::test::TestCertificates& certificates = qrv::test::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok());
  TempRepo repo;
  std::string error;
  ASSERT_TRUE(repo.OpenState()->SetAdminPassword(HashPassword(kOperatorPassword), &error)) << error;
  ServerOptions options;
  options.adminPort = 0;
  options.tlsCertificatePem = certificates.Pem("good");
  options.tlsKeyPem = qrv::test::ReadWholeFile(certificates.Key("good"));
  RunningServer server(repo.Root(), options);
  ASSERT_TRUE(server.Ok());
  std::string body = "password=correct+horse+7";
  std::string answer = TlsExchange(server.AdminPort(),
                                   "POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                                   "application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 303", 0), 0u) << answer;
  EXPECT_TRUE(std::regex_search(answer, std::regex("Set-Cookie: QRVCONSOLE=[0-9a-f]{64};[^\r]*; Secure\r\n")))
      << answer;
  EXPECT_TRUE(std::regex_search(answer, std::regex("\r\nStrict-Transport-Security: max-age=[1-9][0-9]*\r\n")))
      << answer;
  Wire plain(server.AdminPort());
  plain.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(plain.ReadAnswer(3000).status, 0) << "the admin address answered without TLS";
}

// Over plain HTTP a browser would ignore the header, and it would only mislead a reader.
TEST(ConsoleTls, NoHstsWithoutTls) {
  TempRepo repo;
  ServerOptions options;
  options.adminPort = 0;
  RunningServer server(repo.Root(), options);
  auto login = httplib::Client("127.0.0.1", server.AdminPort()).Get("/login");
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->has_header("Strict-Transport-Security"));
}

// The suite a TLS client gets from the server offering `ciphers` (TLS 1.2, in that order of
// preference) on curve `groups`, or empty when the handshake fails.
std::string NegotiatedSuite(int port, const char* ciphers, const char* groups) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string suite;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_security_level(context, 0);
  SSL* tls = nullptr;
  if (SSL_CTX_set_cipher_list(context, ciphers) == 1 && SSL_CTX_set1_groups_list(context, groups) == 1) {
    tls = SSL_new(context);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_set_fd(tls, fd) == 1 &&
        SSL_connect(tls) == 1) {
      suite = SSL_get_cipher_name(tls);
    }
  } else {
    ADD_FAILURE() << "the client cannot offer " << ciphers << " on " << groups;
  }
  SSL_free(tls);
  SSL_CTX_free(context);
  ::close(fd);
  return suite;
}

// Static RSA suites (no forward secrecy) are refused; what Windows 7 offers for an RSA
// certificate (ECDHE with AES-CBC, on P-256 or P-384) and what later Windows offers (ECDHE with
// AES-GCM) are taken; and the server's order wins over a client that lists its weakest first.
TEST(ServerTls, OnlyForwardSecretSuitesTheUpdatersWindowsSpeakAndTheServersOrderWins) {
  const qrv::test::TestCertificates& certificates = qrv::test::TestCertificates::Get();
  ASSERT_TRUE(certificates.ok());
  TempRepo repo;
  ServerOptions options;
  options.adminPort = 0;
  options.tlsCertificatePem = certificates.Pem("good");
  options.tlsKeyPem = qrv::test::ReadWholeFile(certificates.Key("good"));
  RunningServer server(repo.Root(), options);
  ASSERT_TRUE(server.Ok());
  struct Case {
    const char* ciphers;
    const char* groups;
    const char* suite;  // empty: refused
  };
  const Case cases[] = {
      {"AES128-SHA", "P-256", ""},
      {"AES256-SHA", "P-256", ""},
      {"AES128-GCM-SHA256", "P-256", ""},
      {"AES256-SHA256", "P-256", ""},
      {"ECDHE-RSA-AES128-SHA", "P-256", "ECDHE-RSA-AES128-SHA"},
      {"ECDHE-RSA-AES256-SHA", "P-384", "ECDHE-RSA-AES256-SHA"},
      // Windows 7's offer for an RSA certificate, less its DHE suites (this OpenSSL has none): ECDHE
      // only with CBC, GCM only without forward secrecy.
      {"ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
       "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
       "P-256:P-384", "ECDHE-RSA-AES256-SHA"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "P-256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "X25519", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", "P-256", "ECDHE-RSA-AES256-GCM-SHA384"},
  };
  for (int port : {server.Port(), server.AdminPort()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.ciphers) + " on " + c.groups + (port == server.Port() ? ", devices" : ", admin"));
      EXPECT_EQ(NegotiatedSuite(port, c.ciphers, c.groups), c.suite);
    }
  }
}

TEST(ConsoleHtml, EscapesEveryCharacterThatCouldOpenMarkupOrLeaveAnAttribute) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain 10001", "plain 10001"},
      {"<script>", "&lt;script&gt;"},
      {"a&b", "a&amp;b"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"'single'", "&#39;single&#39;"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(EscapeHtml(in), out);
  // '+' must become a space before %2B is decoded to a plus. In the other order "a+b%2Bc" would
  // come out as "a b c" and the typed plus would be lost.
  EXPECT_EQ(ParseBrowserForm("password=a+b%2Bc&x=1")["password"], "a b+c");
}

}  // namespace
}  // namespace qrv::server::test
