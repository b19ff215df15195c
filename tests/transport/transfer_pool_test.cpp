// TransferPool against loopback servers: requests really overlap, each lane keeps its own answer
// and result, and every lane speaks with the session's cookies and proxy.
#include "transport/transfer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "support/loopback_server.h"
#include "support/scripted_responder.h"

namespace qrv::test {

namespace {

std::string Answer(const HttpClient& client) {
  if (client.response() == nullptr) return std::string();
  return std::string(client.response(), client.responseLength());
}

void SetUpPost(HttpClient& client, const std::string& url, int f) {
  client.ClearParams();
  client.SetUrlA(url.c_str());
  client.AddParam(FormatText(L"f=%d", f));
}

// Holds every answer until `expected` requests are inside the server at once (or a generous
// safety time has passed, so a broken pool fails the test instead of hanging it).
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  Reply Pass(const RecordedRequest& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return most_ >= expected_; });
    --inside_;
    return Reply{200, "answer " + request.Field("f")};
  }
  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
};

TEST(TransferPool, RequestsOverlapAndEachLaneKeepsItsAnswer) {
  LoopbackServer server;
  ASSERT_TRUE(server.running());
  Gate gate(4);
  server.Handle("/script/get.php", [&gate](const RecordedRequest& r) { return gate.Pass(r); });
  HttpClient session;
  TransferPool pool(session, 4);
  for (int f = 0; f < 4; ++f) {
    const int lane = pool.FreeLane();
    ASSERT_EQ(lane, f);
    SetUpPost(pool.client(lane), server.BaseUrl() + "/script/get.php", f);
    pool.Start(lane);
  }
  EXPECT_EQ(pool.FreeLane(), -1);
  // Waited for in reverse: the others are driven meanwhile.
  for (int lane = 3; lane >= 0; --lane) {
    pool.WaitFor(lane);
    ASSERT_TRUE(pool.Ended(lane));
    EXPECT_EQ(pool.result(lane), CURLE_OK) << lane;
    EXPECT_EQ(Answer(pool.client(lane)), "answer " + std::to_string(lane));
  }
  EXPECT_EQ(gate.most(), 4);
  for (const RecordedRequest& request : server.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("User-Agent"), "qrv-updater/1.0");
  }
  // A released lane takes the next request, over a connection kept from before.
  pool.Release(2);
  EXPECT_EQ(pool.FreeLane(), 2);
  SetUpPost(pool.client(2), server.BaseUrl() + "/script/get.php", 9);
  pool.Start(2);
  pool.WaitFor(2);
  EXPECT_EQ(Answer(pool.client(2)), "answer 9");
}

// The session's cookie goes with every lane's request, and a cookie a lane's answer sets goes
// with the session's later requests, after the pool is gone too.
TEST(TransferPool, CookiesAreSharedWithTheSession) {
  LoopbackServer server;
  Reply login{200, "L"};
  login.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/");
  server.Answer("/script/update.php", login);
  Reply later{200, "BFx"};
  later.headers.emplace_back("Set-Cookie", "seen=1; Path=/");
  server.Answer("/script/later.php", later);
  server.SetDefault([](const RecordedRequest&) { return Reply{200, "ok"}; });
  HttpClient session;
  session.SetUrlA((server.BaseUrl() + "/script/update.php").c_str());
  session.AddParam(L"serial=1");
  ASSERT_EQ(session.Perform(), CURLE_OK);
  {
    TransferPool pool(session, 3);
    for (int lane = 0; lane < 3; ++lane) {
      SetUpPost(pool.client(lane), server.BaseUrl() + "/script/get.php", lane);
      pool.Start(lane);
    }
    for (int lane = 0; lane < 3; ++lane) {
      pool.WaitFor(lane);
      EXPECT_EQ(pool.result(lane), CURLE_OK);
      pool.Release(lane);
    }
    SetUpPost(pool.client(1), server.BaseUrl() + "/script/later.php", 7);
    pool.Start(1);
    pool.WaitFor(1);
  }
  session.ClearParams();
  session.AddParam(L"f=-1");
  session.SetUrlA((server.BaseUrl() + "/script/get.php").c_str());
  ASSERT_EQ(session.Perform(), CURLE_OK);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(requests[i].Header("Cookie"), "sid=abc123") << requests[i].target << " " << requests[i].body;
  }
  const std::string last = requests[5].Header("Cookie");
  EXPECT_NE(last.find("sid=abc123"), std::string::npos) << last;
  EXPECT_NE(last.find("seen=1"), std::string::npos) << last;
}

// Each lane ends on its own terms: an error page is an answer, a hang-up is a failure, a request
// the client refuses never leaves, and none of them disturbs the others.
TEST(TransferPool, EachLaneHasItsOwnResult) {
  LoopbackServer server;
  server.Answer("/missing", Reply{404, "x"});
  server.Answer("/ok", Reply{200, "fine"});
  ScriptedResponder dead(ScriptedAnswer{"", ScriptedAnswer::Then::kClose, true});
  HttpClient session;
  TransferPool pool(session, 4);
  pool.client(0).SetUrlA((server.BaseUrl() + "/missing").c_str());
  pool.client(1).SetUrlA((dead.BaseUrl() + "/gone").c_str());
  pool.client(2).SetUrlA((server.BaseUrl() + "/" + std::string(600, 'u')).c_str());
  pool.client(3).SetUrlA((server.BaseUrl() + "/ok").c_str());
  for (int lane = 0; lane < 4; ++lane) pool.Start(lane);
  EXPECT_TRUE(pool.Ended(2));
  for (int lane = 0; lane < 4; ++lane) pool.WaitFor(lane);
  EXPECT_EQ(pool.result(0), CURLE_OK);
  EXPECT_EQ(pool.client(0).responseStatus(), 404);
  EXPECT_EQ(Answer(pool.client(0)), "x");
  EXPECT_EQ(pool.result(1), CURLE_GOT_NOTHING);
  EXPECT_EQ(pool.result(2), CURLE_URL_MALFORMAT);
  EXPECT_EQ(pool.result(3), CURLE_OK);
  EXPECT_EQ(Answer(pool.client(3)), "fine");
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A lane released mid-answer drops its transfer and serves the next request at once.
TEST(TransferPool, ReleaseStopsATransferInFlight) {
  ScriptedResponder stalled(
      ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nBF12", ScriptedAnswer::Then::kStall});
  LoopbackServer server;
  server.Answer("/ok", Reply{200, "fine"});
  HttpClient session;
  TransferPool pool(session, 2);
  pool.client(0).SetUrlA((stalled.BaseUrl() + "/held").c_str());
  pool.Start(0);
  pool.client(1).SetUrlA((server.BaseUrl() + "/ok").c_str());
  pool.Start(1);
  pool.WaitFor(1);
  EXPECT_FALSE(pool.Ended(0));
  pool.Release(0);
  EXPECT_EQ(pool.FreeLane(), 0);
  pool.client(0).SetUrlA((server.BaseUrl() + "/ok").c_str());
  pool.Start(0);
  pool.WaitFor(0);
  EXPECT_EQ(pool.result(0), CURLE_OK);
  EXPECT_EQ(Answer(pool.client(0)), "fine");
}

// A range asks for the rest of an answer; cleared, the whole answer again. Through the session's
// proxy, as every lane's request goes.
TEST(TransferPool, LanesTakeTheSessionProxyAndARange) {
  LoopbackServer proxy;
  proxy.SetDefault([](const RecordedRequest&) { return Reply{200, "proxied"}; });
  HttpClient session;
  session.SetProxy(proxy.BaseUrlW());
  TransferPool pool(session, 2);
  const std::string url = "http://127.0.0.1:9/script/get.php";
  SetUpPost(pool.client(0), url, 3);
  pool.client(0).SetRangeStart(1000);
  pool.Start(0);
  pool.WaitFor(0);
  pool.Release(0);
  pool.client(0).SetRangeStart(0);
  pool.Start(0);
  pool.WaitFor(0);
  SetUpPost(pool.client(1), url, 4);
  pool.Start(1);
  pool.WaitFor(1);

  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  bool found = false;
  EXPECT_EQ(requests[0].Header("Range", &found), "bytes=1000-");
  EXPECT_TRUE(found);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.path, url);
  }
  requests[1].Header("Range", &found);
  EXPECT_FALSE(found);
  requests[2].Header("Range", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Answer(pool.client(1)), "proxied");
}

}  // namespace

}  // namespace qrv::test
