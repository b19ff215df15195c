// The console in a real browser: Debian's chromium, headless, driven over its DevTools pipe (JSON
// messages ended by a NUL on fds 3 and 4). Signs in, finds a device, rolls a release back, and
// shows that another site's form is refused; screenshots go to the build's screenshots/ folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "admin/console.h"
#include "console_fixture.h"
#include "fleet/rollouts.h"

namespace qrv::server::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long one DevTools answer or one page change may take before the test gives up on it.
constexpr auto kPatience = std::chrono::seconds(30);

// Gives the first of two usual install paths that this user may execute, or an empty string, which
// the test takes as its cue to skip rather than fail.
std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// EVP_DecodeBlock turns every four characters into three bytes and counts '=' padding as zero
// bytes, so the padding has to be cut off afterwards. For "QQ==" it reports 3 bytes; two '=' are
// counted and the result shrinks to the single byte "A". Input it cannot decode gives an empty
// string.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "";
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// One headless chromium with a page of its own; everything it is told goes through Call.
class Browser {
 public:
  // Starts the browser and leaves session_ filled once a page is attached. If the pipes cannot be
  // made it returns early with session_ empty, so Ok() is false and the destructor has nothing to
  // stop.
  Browser(const std::string& program, const fs::path& profile) {
    int toBrowser[2];
    int fromBrowser[2];
    // Close-on-exec keeps the parent's ends out of the browser. If the browser inherited the write
    // end of its own input pipe, it would never see end of file there after the parent closes its
    // copy.
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    // The folder must exist before the fork, because the child's open() creates the log file but
    // not the directories above it.
    fs::create_directories(profile);
    std::string log = (profile / "chromium.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Above any fd the pipes may have taken, then into the places the browser reads and writes.
      int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
      int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      // Kept in a named string because argv holds only a pointer into it, which must stay valid
      // until execv.
      std::string profileFlag = "--user-data-dir=" + profile.string();
      std::vector<const char*> argv = {program.c_str(),
                                       "--headless",
                                       "--remote-debugging-pipe",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-extensions",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--hide-scrollbars",
                                       "--window-size=1200,720",
                                       profileFlag.c_str(),
                                       "about:blank",
                                       nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    // The parent has just closed its copies of the child's ends, so a read gives end of file once
    // the browser's side is gone instead of blocking on a writer that is the test itself.
    send_ = toBrowser[1];
    receive_ = fromBrowser[0];
    json target = Call("Target.createTarget", {{"url", "about:blank"}});
    // In flat mode, messages for the page travel over the same pipe as those for the browser and
    // are told apart by a sessionId beside the id. That is why Call takes an optional session.
    json attached = Call("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}});
    session_ = attached.value("sessionId", "");
    if (!session_.empty()) {
      // A fixed size and a scale factor of 1 keep the screenshots at 1200 by 720 pixels whatever
      // the machine's display settings.
      Call("Emulation.setDeviceMetricsOverride",
           {{"width", 1200}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_);
    }
  }

  ~Browser() {
    if (send_ >= 0) {
      // Written directly rather than through Call, which would wait for an answer and could add a
      // test failure while the browser is being shut down.
      std::string close = json{{"id", ++lastId_}, {"method", "Browser.close"}}.dump();
      close.push_back('\0');
      (void)!::write(send_, close.data(), close.size());
      ::close(send_);
    }
    if (pid_ > 0) {
      int status = 0;
      // Gives the browser about five seconds (100 rounds of 50 ms) to leave by itself. If the loop
      // reaped it, the next waitpid returns -1, not 0, so the kill below reaches only a child that
      // is still running.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (receive_ >= 0) ::close(receive_);
  }

  bool Ok() const { return !session_.empty(); }

  // A command's result; fails the test and gives null on an error or no answer. Events are skipped.
  json Call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
    // Each command gets a new, higher id, so an answer can be matched to its command even when
    // events or a late answer to an earlier command arrive first.
    json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    // The whole message with its closing NUL has to go out in one write; a short write is treated
    // as a failure and is not resumed.
    if (send_ < 0 || ::write(send_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "the browser is not listening: " << method;
      return nullptr;
    }
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      // pending_ may hold part of a message, or several at once. Without a NUL there is no
      // complete message yet, so more is read; otherwise one message is taken off the front per
      // round.
      size_t end = pending_.find('\0');
      if (end == std::string::npos) {
        if (!ReadMore(deadline)) break;
        continue;
      }
      // With exceptions turned off, text that is not JSON becomes a discarded value. It is not an
      // object, so the check below passes over it like an event.
      json answer = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (answer.is_object() && answer.value("id", -1) == lastId_) {
        if (answer.contains("error")) {
          lastError_ = answer["error"].dump();
          return nullptr;
        }
        // An answer without a result gives an empty object, which keeps it distinct from the null
        // that callers read as failure.
        return answer.value("result", json::object());
      }
    }
    ADD_FAILURE() << "no answer from the browser to " << method;
    return nullptr;
  }

  // The value of a page expression (a promise's once settled), or null while the page is between documents.
  json Evaluate(const std::string& expression) {
    json result = Call("Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    // An expression that throws, such as reading textContent of an element not there yet, gives
    // null. So does one whose value is undefined, since the answer then has no "value" entry.
    if (result.is_null() || result.contains("exceptionDetails")) return nullptr;
    return result["result"].value("value", json());
  }

  // Returns when the browser has answered the command, which says nothing about the page being
  // complete, so each use in the test is followed by WaitFor before the page is read.
  void Navigate(const std::string& url) { Call("Page.navigate", {{"url", url}}, session_); }

  // Waits until the loaded page makes `condition` true.
  bool WaitFor(const std::string& condition) {
    // The parentheses keep a condition containing || from getting round the readyState check.
    std::string expression = "document.readyState === 'complete' && (" + condition + ")";
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
      // Only a real boolean true ends the wait, which is why callers put !! before an element
      // lookup. A null from a page in transition just means another try after 50 ms.
      if (Evaluate(expression) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the page never showed: " << condition << "; it is at " << Evaluate("location.href").dump()
                  << " showing " << Evaluate("document.body.innerText").dump();
    return false;
  }

  void Screenshot(const std::string& name) {
    json shot = Call("Page.captureScreenshot", {{"format", "png"}}, session_);
    ASSERT_TRUE(shot.is_object() && shot.contains("data"));
    fs::create_directories(QRV_SCREENSHOT_DIR);
    std::ofstream out(fs::path(QRV_SCREENSHOT_DIR) / name, std::ios::binary | std::ios::trunc);
    std::string png = DecodeBase64(shot["data"]);
    // In a PNG file the first byte is 0x89 and the next three spell the format's name, so this
    // shows that the decoding gave an image.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    out << png;
  }

 private:
  // Does one poll and one read, so a large answer such as a screenshot takes several calls.
  // Timeout, error and end of file all give false, on which Call stops waiting.
  bool ReadMore(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{receive_, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(receive_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int send_ = -1;
  int receive_ = -1;
  int lastId_ = 0;
  // Bytes received but not yet taken as messages; they stay here from one Call to the next.
  std::string pending_;
  std::string session_;
  std::string lastError_;
};

class ConsoleBrowserTest : public ConsoleFixture {
 protected:
  // Some activity for the devices page: logins, refused ones, an uploaded log.
  void Populate() {
    std::string error;
    DeviceStore devices(store_.get());
    // Together with the fixture's 10001 and 10002 this makes six devices. The passwords follow the
    // same "pw-" pattern, so the loop below can log in old and new devices alike.
    for (const char* serial : {"20417", "20418", "31002", "31003"}) {
      ASSERT_TRUE(devices.Add(serial, std::string("pw-") + serial, &error)) << error;
    }
    for (const char* serial : {"10002", "20417", "31002"}) {
      EXPECT_EQ(Device(*server_, serial, std::string("pw-") + serial).Login()->status, 200);
    }
    store_->RecordLoginRefused("31003", NowMs() - 60000);
    store_->RecordLoginRefused("31003", NowMs());
    // The file and its row in the store belong together: the row makes the page list the log, the
    // file is what the download returns. The size 11 is the length of the text with its newline.
    repo_.Write("logs/10002/run-1216/qrv-i.log", "update log\n");
    ASSERT_TRUE(
        store_->AddLogUpload(LogUploadRow{"10002", "run-1216/qrv-i.log", 11, NowMs(), "run-1216/qrv-i.log"}, &error))
        << error;
  }
};

TEST_P(ConsoleBrowserTest, SignInFindADeviceRollBackAndRefuseAnotherSitesForm) {
  std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it): the console's browser test did not run";
  }
  Populate();
  Browser browser(chromium, repo_.Outer() / "chromium-profile");
  ASSERT_TRUE(browser.Ok()) << "chromium did not start; see " << (repo_.Outer() / "chromium-profile/chromium.log");
  std::string console = Origin();
  const std::string suffix = GetParam() == Backend::kSqlite ? "" : "-postgresql";

  // Signing in.
  browser.Navigate(console + "/releases");
  ASSERT_TRUE(browser.WaitFor("location.pathname === '/login' && !!document.getElementById('password')"));
  browser.Screenshot("console-login" + suffix + ".png");
  browser.Evaluate(
      "document.getElementById('password').value = 'correct horse 7';"
      "document.querySelector('form.login button').click(); true");
  ASSERT_TRUE(browser.WaitFor("location.pathname === '/releases'"));
  EXPECT_EQ(browser.Evaluate("document.cookie"), json("")) << "the page's script can read the session cookie";
  json cookies = browser.Call("Storage.getCookies");
  ASSERT_TRUE(cookies.is_object());
  json session;
  for (const json& cookie : cookies["cookies"]) {
    if (cookie.value("name", "") == kConsoleCookie) session = cookie;
  }
  ASSERT_TRUE(session.is_object()) << cookies.dump();
  EXPECT_EQ(session.value("httpOnly", false), true);
  EXPECT_EQ(session.value("sameSite", ""), "Strict");
  EXPECT_EQ(session.value("path", ""), "/");
  EXPECT_EQ(session.value("secure", true), false);
  EXPECT_GT(session.value("expires", 0.0), 0.0) << "the cookie ends with the session's expiry";

  // Finding a device by part of its serial, and its page with the uploaded log.
  browser.Navigate(console + "/devices");
  ASSERT_TRUE(browser.WaitFor("!!document.getElementById('serial')"));
  browser.Evaluate(
      "document.getElementById('serial').value = '0002'; document.querySelector('main form button')"
      ".click(); true");
  ASSERT_TRUE(browser.WaitFor("location.search === '?serial=0002'"));
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('tbody tr[id]')].map(r => r.id).join(',')"),
            json("device-10002"));
  EXPECT_EQ(browser.Evaluate("document.querySelector('#device-10002 td:nth-child(4)').textContent"),
            json(std::to_string(second_)))
      << "the release it was listed";
  browser.Navigate(console + "/devices");
  ASSERT_TRUE(browser.WaitFor("!!document.getElementById('device-31003')"));
  browser.Screenshot("console-devices" + suffix + ".png");
  browser.Navigate(console + "/devices/10002");
  ASSERT_TRUE(browser.WaitFor("!!document.querySelector('a[download]')"));
  EXPECT_EQ(browser.Evaluate("document.querySelector('a[download]').textContent"), json("run-1216/qrv-i.log"));
  // The link downloads the file under the name the server gives it.
  fs::path downloads = repo_.Outer() / "downloads";
  fs::create_directories(downloads);
  browser.Call("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", downloads.string()}});
  browser.Evaluate("document.querySelector('a[download]').click(); true");
  fs::path downloaded = downloads / "10002-qrv-i.log";
  for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline && !fs::exists(downloaded);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(downloaded, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "update log\n");
  browser.Screenshot("console-device" + suffix + ".png");

  // Rolling back: the older release's button, and the page shows it current.
  browser.Navigate(console + "/releases");
  std::string older = "#release-" + std::to_string(first_);
  ASSERT_TRUE(browser.WaitFor("!!document.querySelector('" + older + " button')"));
  browser.Evaluate("document.querySelector('" + older + " button').click(); true");
  ASSERT_TRUE(browser.WaitFor("location.search === '?current=" + std::to_string(first_) + "'"));
  EXPECT_EQ(browser.Evaluate("document.querySelector('" + older + " .badge')?.textContent"), json("current"));
  EXPECT_EQ(browser.Evaluate("!!document.querySelector('#release-" + std::to_string(second_) + " button')"),
            json(true));
  EXPECT_EQ(Got(store_->CurrentRelease()), first_);
  browser.Screenshot("console-releases" + suffix + ".png");

  // Another site's page posting to the console with the operator's browser: refused, nothing changes.
  httplib::Server other;
  int otherPort = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(otherPort, 0);
  std::string attack = "<!doctype html><form id=f method=post action=\"" + console +
                       "/releases/make-current\"><input name=release value=\"" + std::to_string(second_) +
                       "\"></form><script>document.getElementById('f').submit()</script>";
  other.Get("/",
            [&](const httplib::Request&, httplib::Response& response) { response.set_content(attack, "text/html"); });
  std::thread serving([&] { other.listen_after_bind(); });
  browser.Navigate("http://127.0.0.1:" + std::to_string(otherPort) + "/");
  bool arrived = browser.WaitFor("location.pathname === '/releases/make-current'");
  other.stop();
  serving.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(browser.Evaluate("document.body.innerText.startsWith('Refused')"), json(true))
      << browser.Evaluate("document.body.innerText").dump();
  EXPECT_EQ(Got(store_->CurrentRelease()), first_);
}

TEST_P(ConsoleBrowserTest, RolloutPageShowsWavesAndTakesTheOperatorsCommands) {
  std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it): the console's browser test did not run";
  }
  repo_.Write("card/a.txt", "third");
  PublishReport staged = Publish(*store_, repo_.Root(), repo_.Root() / "card", repo_.Root() / "none", false);
  ASSERT_TRUE(staged.id) << staged.error;
  std::string error;
  ASSERT_TRUE(store_->SetDeviceGroups({{"10001", "east"}}, &error).took()) << error;
  ASSERT_TRUE(store_->SetDevicePin("10001", first_, &error).took()) << error;
  RolloutOptions options{*staged.id, "", {50, 100}};
  ASSERT_TRUE(StartRollout(*store_, options, NowMs(), &error)) << error;
  Device device(*server_, "10001", "pw-10001");
  ASSERT_EQ(device.Login()->status, 200);
  ASSERT_EQ(device.Form("/script/report.php", "outcome=failed&index=0&reason=2")->status, 200);

  Browser browser(chromium, repo_.Outer() / "chromium-profile");
  ASSERT_TRUE(browser.Ok());
  std::string console = Origin();
  const std::string suffix = GetParam() == Backend::kSqlite ? "" : "-postgresql";
  browser.Navigate(console + "/rollout");
  ASSERT_TRUE(browser.WaitFor("!!document.getElementById('password')"));
  browser.Evaluate(
      "document.getElementById('password').value = 'correct horse 7';"
      "document.querySelector('form.login button').click(); true");
  ASSERT_TRUE(browser.WaitFor("location.pathname === '/releases'"));
  browser.Navigate(console + "/rollout");
  ASSERT_TRUE(browser.WaitFor("!!document.getElementById('rollout-state')"));
  EXPECT_EQ(browser.Evaluate("document.getElementById('rollout-state').textContent"), json("running"));
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('tbody tr[id]')].map(r => r.id).join(',')"),
            json("wave-1,wave-2"));
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('tbody tr[id] td:nth-child(4)')]"
                             ".reduce((n, td) => n + Number(td.textContent), 0)"),
            json(1))
      << "the pinned device is not one of the rollout's";
  browser.Screenshot("console-rollout" + suffix + ".png");

  auto press = [&](const std::string& label) {
    browser.Evaluate("[...document.querySelectorAll('main form button')].find(b => b.textContent === '" + label +
                     "').click(); true");
  };
  press("Pause");
  ASSERT_TRUE(browser.WaitFor("document.getElementById('rollout-state')?.textContent === 'paused'"));
  EXPECT_EQ(browser.Evaluate("document.getElementById('rollout-reason').textContent"), json("operator: pause"));
  EXPECT_EQ(Got(store_->LatestRollout()).state, kRolloutPaused);
  press("Abort");
  ASSERT_TRUE(browser.WaitFor("document.getElementById('rollout-state')?.textContent === 'aborted'"));
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('main form button').length"), json(0))
      << "an aborted rollout offers no command";
  EXPECT_EQ(Got(store_->LatestRollout()).state, kRolloutAborted);

  // The device's page names its group, its pin and how its last run ended.
  browser.Navigate(console + "/devices/10001");
  ASSERT_TRUE(browser.WaitFor("!!document.querySelector('table.facts')"));
  std::string facts = browser.Evaluate("document.querySelector('table.facts').innerText");
  EXPECT_NE(facts.find("failed at file 0, reason 2"), std::string::npos) << facts;
  EXPECT_NE(facts.find("east"), std::string::npos) << facts;
  EXPECT_NE(facts.find("release " + std::to_string(first_)), std::string::npos) << facts;
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsoleBrowserTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace qrv::server::test
