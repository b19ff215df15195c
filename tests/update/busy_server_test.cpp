// A busy server, or a proxy in front of one: a 503 is asked again within the run's fault budget,
// Retry-After honoured, and once the budget is spent the run ends with the texts any such answer
// gets; a proxy that wants credentials ends the run as an unreachable server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/texts.h"
#include "core/worker_job.h"
#include "platform/text.h"
#include "support/scripted_responder.h"
#include "transport/fault_retry.h"
#include "transport/server.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::wstring kConnecting = L"Connecting to server...";
const std::wstring kOk = L" OK\r\n\r\n";
const std::wstring kError = L" Error\r\n\r\n";

class RetryTimingFor {
 public:
  explicit RetryTimingFor(const RetryTiming& timing) { SetRetryTimingForTesting(timing); }
  ~RetryTimingFor() { SetRetryTimingForTesting(RetryTiming{0, 0, 0}); }
  RetryTimingFor(const RetryTimingFor&) = delete;
  RetryTimingFor& operator=(const RetryTimingFor&) = delete;
};

// Sets one environment variable for the test's life (the proxy variables libcurl reads on both
// builds), then restores it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) saved_ = old;
    Set(value.c_str());
  }
  ~ScopedVariable() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// An update server (or a proxy answering for one: it takes absolute URLs too) whose scripts
// answer 503 the given number of times before they answer as the server would.
class BusyServer {
 public:
  struct Busy {
    int list = 0;
    int file = 0;
    std::string retryAfter;  // "" = no Retry-After
  };
  BusyServer(const ServedFile& file, const Busy& busy) : file_(file), busy_(busy) {
    server_.SetDefault([this](const RecordedRequest& request) { return Answer(request); });
  }

  std::wstring BaseUrlW() const { return server_.BaseUrlW(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  // When each request for the script (path ending) arrived, in order.
  std::vector<Clock::time_point> Arrivals(const std::string& script) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Clock::time_point> times;
    for (const auto& [path, when] : arrivals_) {
      if (path == script) times.push_back(when);
    }
    return times;
  }

 private:
  Reply Answer(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string script = request.path.substr(request.path.rfind('/') + 1);
    arrivals_.emplace_back(script, Clock::now());
    int* busy = script == "update.php" ? &busy_.list : script == "get.php" ? &busy_.file : nullptr;
    if (busy != nullptr && *busy > 0 && request.Field("f") != "-1") {
      *busy -= 1;
      Reply reply{503, "Service Unavailable", "text/plain"};
      if (!busy_.retryAfter.empty()) reply.headers.emplace_back("Retry-After", busy_.retryAfter);
      return reply;
    }
    if (script == "update.php") return Reply{200, ListAnswerFor({file_})};
    if (script == "get.php") return Reply{200, request.Field("f") == "0" ? "BF" + file_.content : ""};
    return Reply{200, "OK"};
  }

  const ServedFile file_;
  mutable std::mutex mutex_;
  Busy busy_;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
  LoopbackServer server_;
};

RunOutcome RunBatch(const std::wstring& baseUrl) {
  RunOptions options;
  options.batch = true;
  options.baseUrl = baseUrl;
  return RunUpdateThroughDialog(options);
}

long long MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Each busy answer is waited out while the budget lasts; once it is spent (or the server asks
// for longer than it leaves) the answer is judged as any other, with today's texts.
TEST(BusyServer, A503IsAskedAgainWithinTheBudgetThenJudgedAsAnyAnswer) {
  ChooseTextTable(1033);
  // Longer than the 503's page, which is then judged as a file answer of its length.
  const ServedFile file{"a.txt", std::string(40, 'a')};
  const std::wstring fetched = L"Downloading file: a.txt\r\n  * 40 bytes:" + kOk;
  const struct {
    const char* label;
    BusyServer::Busy busy;
    unsigned budgetMs;
    size_t listRequests;
    size_t fileRequests;   // closing request included
    long long leastGapMs;  // between the first two requests of the busy script
    std::wstring status;
    std::vector<std::wstring> boxes;
    int runStatus;
  } kCases[] = {
      {"list busy twice", {2, 0, ""}, 20000, 3, 2, 40, kConnecting + kOk + fetched, {}, kRunComplete},
      {"list busy once, Retry-After 1", {1, 0, "1"}, 20000, 2, 2, 950, kConnecting + kOk + fetched, {}, kRunComplete},
      {"file busy twice", {0, 2, ""}, 20000, 1, 4, 40, kConnecting + kOk + fetched, {}, kRunComplete},
      {"list busy past the budget",
       {100, 0, ""},
       300,
       0,
       0,
       40,
       kConnecting + kOk + kError,
       {L"Invalid Response from server"},
       kRunOtherFailure},
      {"list asks for longer than the budget",
       {100, 0, "3600"},
       20000,
       1,
       0,
       0,
       kConnecting + kOk + kError,
       {L"Invalid Response from server"},
       kRunOtherFailure},
      {"file busy past the budget",
       {0, 100, ""},
       300,
       1,
       0,
       40,
       kConnecting + kOk + L"Downloading file: a.txt\r\n  * 17 bytes:" + kError,
       {L"Download cannot be completed (3)", L"Update failed"},
       kRunUpdateFailed},
  };
  for (const auto& c : kCases) {
    const RetryTimingFor timing({50, 100, c.budgetMs});
    TempCard card;
    BusyServer server(file, c.busy);
    const RunOutcome outcome = RunBatch(server.BaseUrlW());
    EXPECT_EQ(outcome.status, c.status) << c.label;
    EXPECT_EQ(outcome.BoxTexts(), c.boxes) << c.label;
    EXPECT_EQ(outcome.runStatus, c.runStatus) << c.label;
    const auto lists = server.Arrivals("update.php");
    const auto files = server.Arrivals("get.php");
    if (c.listRequests != 0) EXPECT_EQ(lists.size(), c.listRequests) << c.label;
    if (c.listRequests == 0) EXPECT_GT(lists.size(), 2u) << c.label << ": asked again until the budget was spent";
    if (c.fileRequests != 0) EXPECT_EQ(files.size(), c.fileRequests) << c.label;
    const auto& busyOnes = c.busy.list > 0 ? lists : files;
    if (c.leastGapMs > 0 && busyOnes.size() >= 2) {
      EXPECT_GE(MsBetween(busyOnes[0], busyOnes[1]), c.leastGapMs) << c.label;
    }
    if (c.runStatus == kRunComplete) EXPECT_EQ(card.Read("a.txt"), file.content) << c.label;
  }
}

// The same through a proxy: its 503 (the update server behind it is down) is waited for like the
// server's own, and its 407 (no or wrong credentials) is an unreachable server on either scheme.
TEST(BusyServer, AProxysBusyAnswerIsWaitedForAndItsRefusalIsCannotConnect) {
  ChooseTextTable(1033);
  const RetryTimingFor timing({50, 100, 20000});
  const ServedFile file{"a.txt", "alpha"};
  {
    // The proxy answers for the server it fronts, after being busy twice.
    BusyServer proxy(file, BusyServer::Busy{2, 0, ""});
    const ScopedVariable via("http_proxy", proxy.BaseUrl());
    const ScopedVariable direct("no_proxy", "");
    const ScopedVariable directUpper("NO_PROXY", "");
    TempCard card;
    const RunOutcome outcome = RunBatch(L"http://127.0.0.1:9");
    EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{}) << "proxy busy twice";
    EXPECT_EQ(proxy.Arrivals("update.php").size(), 3u);
    EXPECT_EQ(card.Read("a.txt"), "alpha");
  }
  const std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
      "Content-Type: text/html\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
      "<html>Authentication required</html>";
  for (const char* scheme : {"http", "https"}) {
    TempCard card;
    ScriptedResponder proxy;
    proxy.Script({{refusal}, {refusal}});
    const ScopedVariable via(std::string(scheme) == "http" ? "http_proxy" : "https_proxy", proxy.BaseUrl());
    const ScopedVariable direct("no_proxy", "");
    const ScopedVariable directUpper("NO_PROXY", "");
    const std::wstring before = ServerBaseUrl();
    const RunOutcome outcome = RunBatch(Utf8ToWide(std::string(scheme) + "://127.0.0.1:9"));
    // Every client made later takes the scheme of the base URL: the suites after this one speak http.
    SetServerBaseUrlForTesting(before);
    EXPECT_EQ(outcome.status, kConnecting + kError) << scheme;
    EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{L"Cannot connect to server"}) << scheme;
    EXPECT_EQ(outcome.runStatus, kRunCannotConnect) << scheme;
    EXPECT_EQ(proxy.Requests().size(), 1u) << scheme << ": a refusal is not asked again";
  }
}

}  // namespace
}  // namespace qrv::test
