// Where the Linux build's update run takes an http proxy from: the environment, as libcurl reads
// it, and HTTP_PROXY in upper case as well, except where a CGI request could have set it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/texts.h"
#include "support/loopback_server.h"
#include "support/temp_card.h"
#include "update/update_harness.h"

namespace qrv::test {
namespace {

// Runs an update once per table row under a controlled environment and reads the request logs of
// two loopback servers to see which way the request went. The proxy and the update server both
// answer "Ix", so the message box is the same either way and the logs alone tell the routes apart.
// ScopedProxyEnvironment must be alive before the run starts and restores the caller's variables
// right after it. The last two names in this list are not proxy settings: they mark a CGI request,
// in which HTTP_PROXY must not count.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy",      "ALL_PROXY",
                                       "no_proxy",   "NO_PROXY",   "REQUEST_METHOD", "GATEWAY_INTERFACE"};

// Sets exactly the given variables among kProxyVariables for the test's life, then restores all.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& set) {
    for (const char* name : kProxyVariables) {
      const char* value = std::getenv(name);
      // Copied into a string because getenv's pointer may not survive the unsetenv below. nullopt
      // keeps "was not set" apart from "was set to nothing", which the destructor restores
      // differently.
      saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
      unsetenv(name);
    }
    // Runs after the clearing loop, so a variable missing from `set` stays unset. A name outside
    // kProxyVariables would not be restored afterwards.
    for (const auto& [name, value] : set) setenv(name, value.c_str(), 1);
  }
  ~ScopedProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value.has_value()) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ProxyEnvironment, WhichVariablesSendTheRunThroughAProxy) {
  ChooseTextTable(1033);
  LoopbackServer proxy;
  // The proxy answers by itself and forwards nothing, so a proxied run leaves the update server's
  // log empty.
  proxy.SetDefault([](const RecordedRequest&) { return Reply{200, "Ix"}; });
  FakeUpdateServer server;
  server.SetListAnswer("Ix");
  const std::string viaProxy = proxy.BaseUrl();
  // In the ALL_PROXY row the second address is port 9, not this test's proxy, so one request in
  // the proxy's log shows that HTTP_PROXY was chosen.
  const struct {
    const char* label;
    std::vector<std::pair<const char*, std::string>> set;
    bool proxied;
  } kCases[] = {
      {"none", {}, false},
      {"http_proxy", {{"http_proxy", viaProxy}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", viaProxy}}, true},
      {"HTTP_PROXY before ALL_PROXY", {{"HTTP_PROXY", viaProxy}, {"ALL_PROXY", "http://127.0.0.1:9"}}, true},
      {"an empty http_proxy decides first", {{"http_proxy", ""}, {"HTTP_PROXY", viaProxy}}, false},
      {"HTTP_PROXY, server in NO_PROXY", {{"HTTP_PROXY", viaProxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"HTTP_PROXY, server in no_proxy", {{"HTTP_PROXY", viaProxy}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"HTTP_PROXY, another host in NO_PROXY", {{"HTTP_PROXY", viaProxy}, {"NO_PROXY", "example.com"}}, true},
      {"HTTP_PROXY in a CGI request", {{"HTTP_PROXY", viaProxy}, {"REQUEST_METHOD", "GET"}}, false},
      {"HTTP_PROXY under a CGI gateway", {{"HTTP_PROXY", viaProxy}, {"GATEWAY_INTERFACE", "CGI/1.1"}}, false},
  };
  for (const auto& c : kCases) {
    TempCard card;
    // The servers outlive the rows; without clearing, the counts below would include earlier runs.
    proxy.ClearRequests();
    server.server().ClearRequests();
    {
      ScopedProxyEnvironment environment(c.set);
      const RunOutcome outcome = RunBatchUpdate(server.server().BaseUrlW());
      EXPECT_EQ(outcome.BoxTexts(), std::vector<std::wstring>{L"Incorrect serial number or password"}) << c.label;
    }
    const std::vector<RecordedRequest> proxied = proxy.Requests();
    const std::vector<RecordedRequest> direct = server.Requests();
    EXPECT_EQ(proxied.size(), c.proxied ? 1u : 0u) << c.label;
    EXPECT_EQ(direct.size(), c.proxied ? 0u : 1u) << c.label;
    // EXPECT_EQ does not stop the test, so the size is checked again before indexing. A client
    // sends a proxy the absolute URL, hence the base in front of the path.
    if (c.proxied && proxied.size() == 1) {
      EXPECT_EQ(proxied[0].target, server.server().BaseUrl() + "/script/update.php") << c.label;
    }
  }
}

}  // namespace
}  // namespace qrv::test
