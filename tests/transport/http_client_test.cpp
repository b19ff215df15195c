// HttpClient against real loopback servers: what goes on the wire and what comes back.
#define CURL_DISABLE_DEPRECATION 1
#include "transport/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "support/loopback_server.h"
#include "support/scripted_responder.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

// One test's client, made and gone with the test's scope.
struct TestClient {
  HttpClient client;
};

std::string Answer(const HttpClient& client) {
  if (client.response() == nullptr) {
    return std::string();
  }
  // The length is passed on, so zero bytes inside an answer survive. A null response and an empty
  // one look the same here, which is why tests that care check response() directly.
  return std::string(client.response(), client.responseLength());
}

// An empty body leaves the pointer null, not pointing at an empty string, so callers have to test
// it before use. The request also shows the defaults: without parameters or a form it is a GET,
// with the client's own User-Agent.
TEST(HttpClient, AnswerWithoutBodyLeavesResponseNull) {
  LoopbackServer server;
  ASSERT_TRUE(server.running());
  server.Answer("/empty", Reply{200, ""});
  TestClient c;
  c.client.SetUrlA((server.BaseUrl() + "/empty").c_str());
  EXPECT_EQ(c.client.Perform(), CURLE_OK);
  EXPECT_EQ(c.client.response(), nullptr);
  EXPECT_EQ(c.client.responseLength(), 0u);
  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest request = server.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("User-Agent"), "qrv-updater/1.0");
}

// The same client is used twice, so anything left of the first answer would show after the second
// request fails.
TEST(HttpClient, SecondRequestReplacesFirstAnswerEvenWhenItFails) {
  LoopbackServer server;
  server.Answer("/first", Reply{200, "first answer"});
  // Accepts and hangs up without a byte.
  ScriptedResponder dead(ScriptedAnswer{"", ScriptedAnswer::Then::kClose, false});
  TestClient c;
  c.client.SetUrlA((server.BaseUrl() + "/first").c_str());
  ASSERT_EQ(c.client.Perform(), CURLE_OK);
  ASSERT_EQ(Answer(c.client), "first answer");
  // The byte just past the counted length is a terminator, so callers may treat the answer as a C
  // string.
  ASSERT_EQ(c.client.response()[c.client.responseLength()], '\0');

  c.client.SetUrlA((dead.BaseUrl() + "/second").c_str());
  // The exact code is left open: a peer that closes without reading the request can show up as an
  // empty reply or as a connection reset.
  EXPECT_NE(c.client.Perform(), CURLE_OK);
  EXPECT_EQ(c.client.response(), nullptr);
  EXPECT_EQ(c.client.responseLength(), 0u);
}

// An HTTP error status is still a completed transfer: Perform returns CURLE_OK and hands over the
// body, so judging the answer is left to the caller.
TEST(HttpClient, StatusIsNotLookedAt) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{404, "x"}, {500, "oops"}, {302, "moved"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.status);
    LoopbackServer server;
    Reply reply{test.status, test.body};
    if (test.status == 302) {
      reply.headers.emplace_back("Location", "/elsewhere");
    }
    server.Answer("/page", reply);
    // The redirect's destination exists and would answer, so following it would show both in the
    // body and in a second request.
    server.Answer("/elsewhere", Reply{200, "followed"});
    TestClient c;
    c.client.SetUrlA((server.BaseUrl() + "/page").c_str());
    EXPECT_EQ(c.client.Perform(), CURLE_OK);
    EXPECT_EQ(c.client.responseLength(), test.body.size());
    EXPECT_EQ(Answer(c.client), test.body);
    EXPECT_EQ(server.RequestCount(), 1u);  // no redirect followed
  }
}

// Each step: ClearParams first or not, then the fields; the body the server must receive.
TEST(HttpClient, ParamsAreJoinedWithAmpersand) {
  struct Step {
    bool clearFirst;
    std::vector<std::wstring> params;
    std::string expectedBody;
  };
  const Step steps[] = {
      {false, {L"a=1"}, "a=1"},
      {false, {L"b=2"}, "a=1&b=2"},  // the body grows until cleared
      {true, {L"serial=S1&pwd=P1&clientversion=340"}, "serial=S1&pwd=P1&clientversion=340"},
      {true, {L"f=3", L"x=y"}, "f=3&x=y"},
      {true, {L"dir=\u65e5\u672c/\u00e9"}, "dir=\xe6\x97\xa5\xe6\x9c\xac/\xc3\xa9"},
  };
  LoopbackServer server;
  server.Answer("/script/get.php", Reply{200, "ok"});
  // One client serves all steps, so their order matters: the second builds on the first one's
  // body. AddParam escapes nothing; the last step's slash and its non-ASCII characters arrive as
  // plain UTF-8 bytes.
  TestClient c;
  c.client.SetUrl(server.BaseUrlW() + L"/script/get.php");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expectedBody);
    // Forgetting the earlier requests makes entry 0 below the one from this step.
    server.ClearRequests();
    if (step.clearFirst) {
      c.client.ClearParams();
    }
    for (const auto& param : step.params) {
      c.client.AddParam(param);
    }
    ASSERT_EQ(c.client.Perform(), CURLE_OK);
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, step.expectedBody);
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

// Values with form metacharacters reach a form-decoding server as they were.
TEST(HttpClient, FieldValuesSurviveFormDecoding) {
  // "%26" is the telling value. Unless its percent sign is encoded too, giving "%2526", the server
  // would decode it to "&". Likewise an unencoded plus sign in "1+1" would arrive as a space.
  const std::wstring values[] = {
      L"plain123", L"a&b", L"x=y", L"1+1", L"100%", L"%26", L"&=+%", L"p@ss word!", L"\u00e9&\u65e5=+",
  };
  LoopbackServer server;
  server.Answer("/script/update.php", Reply{200, "ok"});
  TestClient c;
  c.client.SetUrl(server.BaseUrlW() + L"/script/update.php");
  for (const std::wstring& value : values) {
    const std::string utf8 = qrv::WideToUtf8(value);
    SCOPED_TRACE(utf8);
    server.ClearRequests();
    c.client.ClearParams();
    c.client.AddField(L"serial", value);
    // The joined form the file-list request uses: values encoded, then one AddParam.
    c.client.AddParam(L"pwd=" + HttpClient::EncodeFormValue(value) + L"&clientversion=340");
    ASSERT_EQ(c.client.Perform(), CURLE_OK);
    ASSERT_EQ(server.RequestCount(), 1u);
    const RecordedRequest request = server.Requests()[0];
    // Exactly three fields: an ampersand that escaped encoding in either value would split it and
    // raise the count.
    ASSERT_EQ(request.fields.size(), 3u) << request.body;
    EXPECT_EQ(request.Field("serial"), utf8);
    EXPECT_EQ(request.Field("pwd"), utf8);
    EXPECT_EQ(request.Field("clientversion"), "340");
  }
}

TEST(HttpClient, EncodeFormValueTouchesOnlyFourCharacters) {
  // Only the ampersand, equals, plus and percent signs change. The space, slash, question mark,
  // hash and accented letter stay as they are, so the result is not a general URL encoding.
  EXPECT_EQ(HttpClient::EncodeFormValue(L"a&b=c+d%e f/\u00e9?#"), L"a%26b%3Dc%2Bd%25e f/\u00e9?#");
  EXPECT_EQ(HttpClient::EncodeFormValue(L""), L"");
}

// SetProxy with texts of several sizes; the proxy is a loopback server that records the
// absolute-form request line, the target another that must then see nothing.
TEST(HttpClient, ProxyTextLimits) {
  LoopbackServer target;
  LoopbackServer proxy;
  target.Answer("/x", Reply{200, "direct"});
  // A default answer, not one for a path, so that the proxy replies whatever target the request
  // line names.
  proxy.SetDefault([](const RecordedRequest&) { return Reply{200, "proxied"}; });
  // A proxy URL padded with a path to exactly `bytes` bytes; libcurl ignores the path.
  auto proxyText = [&proxy](size_t bytes) {
    std::string text = proxy.BaseUrl() + "/";
    // Fills up to the wanted size: a base of 22 bytes plus the slash is 23, so 1022 takes 999
    // more. The size must be at least that of the base with its slash, or the unsigned subtraction
    // would wrap.
    text.append(bytes - text.size(), 'p');
    return qrv::Utf8ToWide(text);
  };
  struct Case {
    const char* name;
    std::vector<std::wstring> settings;
    bool proxied;
  };
  // 1022 bytes is the longest proxy text taken. A longer or empty one is ignored and does not
  // clear the setting, so an earlier good proxy stays in force.
  const Case cases[] = {
      {"none", {}, false},
      {"empty", {L""}, false},
      {"1022 bytes", {proxyText(1022)}, true},
      {"1023 bytes", {proxyText(1023)}, false},
      {"1023 after a good one keeps it", {proxyText(40), proxyText(1023)}, true},
      {"empty after a good one keeps it", {proxyText(40), L""}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    target.ClearRequests();
    proxy.ClearRequests();
    // A new client for each case, since a proxy once set would carry over into the cases that
    // expect a direct connection.
    TestClient c;
    for (const auto& setting : test.settings) {
      c.client.SetProxy(setting);
    }
    const std::string url = target.BaseUrl() + "/x";
    c.client.SetUrlA(url.c_str());
    ASSERT_EQ(c.client.Perform(), CURLE_OK);
    EXPECT_EQ(Answer(c.client), test.proxied ? "proxied" : "direct");
    EXPECT_EQ(proxy.RequestCount(), test.proxied ? 1u : 0u);
    EXPECT_EQ(target.RequestCount(), test.proxied ? 0u : 1u);
    if (test.proxied && proxy.RequestCount() == 1) {
      // A request through a proxy names the whole URL in its request line, not just the path.
      EXPECT_EQ(proxy.Requests()[0].target, url);
    }
  }
}

// A body and a form at once: the body goes, the form is dropped unsent; a later request with
// neither is a plain GET that does not touch the freed form.
TEST(HttpClient, BodyWinsOverFormAndFormIsFreed) {
  LoopbackServer server;
  server.SetDefault([](const RecordedRequest&) { return Reply{200, "ok"}; });
  TestClient c;
  c.client.SetUrlA((server.BaseUrl() + "/script/logupload.php").c_str());

  c.client.AddParam(L"a=1");
  c.client.AddFormPart("name", CURLFORM_COPYCONTENTS, "dropped");
  ASSERT_EQ(c.client.Perform(), CURLE_OK);

  // Clears only the text body. The form needs no clearing, because the Perform before this already
  // dropped it.
  c.client.ClearParams();
  c.client.AddFormPart("name", CURLFORM_COPYCONTENTS, "fresh");
  ASSERT_EQ(c.client.Perform(), CURLE_OK);

  // Nothing is added before this third request, so it shows whether the form just sent is
  // forgotten as well.
  ASSERT_EQ(c.client.Perform(), CURLE_OK);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a=1");
  EXPECT_TRUE(requests[0].parts.empty());

  EXPECT_EQ(requests[1].method, "POST");
  // A single part proves that "dropped" did not linger and go out together with "fresh".
  ASSERT_EQ(requests[1].parts.size(), 1u);
  EXPECT_EQ(requests[1].parts[0].name, "name");
  EXPECT_EQ(requests[1].parts[0].content, "fresh");

  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_TRUE(requests[2].body.empty());
}

TEST(HttpClient, MultipartUploadCarriesFileAndName) {
  qrv::test::TempCard card;
  // The explicit length keeps the zero byte in the middle; built from the bare literal, the string
  // would end after "line two". The upload thus has to go by file size and not by terminator.
  const std::string content("line one\r\nline two\0with a zero", 29);
  card.Write("0512.log", content);
  LoopbackServer server;
  server.Answer("/script/logupload.php", Reply{200, ""});
  TestClient c;
  c.client.ClearParams();
  // CURLFORM_FILE stores a path, and libcurl reads the file during Perform, so the card and its
  // file must still exist then.
  c.client.AddFormPart("file", CURLFORM_FILE, qrv::fs::NativePath(L"0512.log").c_str());
  c.client.AddFormPart("name", CURLFORM_COPYCONTENTS, "0512.log");
  c.client.SetUrlA((server.BaseUrl() + "/script/logupload.php").c_str());
  EXPECT_EQ(c.client.Perform(), CURLE_OK);

  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest request = server.Requests()[0];
  // rfind with position 0 matches only at the start, which makes this a prefix test. The boundary
  // after it differs from one request to the next and is left unchecked.
  EXPECT_EQ(request.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(request.parts.size(), 2u);
  const auto* file = request.Part("file");
  const auto* name = request.Part("name");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(file->content, content);
  EXPECT_EQ(file->filename, "0512.log");
  EXPECT_EQ(name->content, "0512.log");
  // Only the file part carries a filename; that is how a server tells an upload from an ordinary
  // field.
  EXPECT_TRUE(name->filename.empty());
}

TEST(HttpClient, CookiesStayWithTheirClient) {
  LoopbackServer server;
  Reply login{200, "L"};
  // Path=/ makes the cookie valid for all paths on the server. Its absence from the second
  // client's request therefore comes from separate cookie stores, not from a path that does not
  // match.
  login.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/");
  server.Answer("/script/update.php", login);
  server.SetDefault([](const RecordedRequest&) { return Reply{200, "ok"}; });
  TestClient main;
  TestClient second;

  main.client.SetUrlA((server.BaseUrl() + "/script/update.php").c_str());
  main.client.AddParam(L"serial=1");
  ASSERT_EQ(main.client.Perform(), CURLE_OK);
  main.client.ClearParams();
  main.client.AddParam(L"f=0");
  main.client.SetUrlA((server.BaseUrl() + "/script/get.php").c_str());
  ASSERT_EQ(main.client.Perform(), CURLE_OK);
  second.client.SetUrlA((server.BaseUrl() + "/files/new.exe").c_str());
  ASSERT_EQ(second.client.Perform(), CURLE_OK);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Starts as true, so the first check passes only if Header reports the cookie as missing. That
  // request left before the server had set one.
  bool found = true;
  requests[0].Header("Cookie", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(requests[1].Header("Cookie"), "sid=abc123");
  requests[2].Header("Cookie", &found);
  EXPECT_FALSE(found);
}

// URLs and bodies that do not fit the client's buffers are refused and nothing is sent.
TEST(HttpClient, OversizedUrlOrBodyIsRefused) {
  LoopbackServer server;
  server.SetDefault([](const RecordedRequest&) { return Reply{200, "ok"}; });
  const std::string base = server.BaseUrl() + "/";
  // Pads the base with 'u' to the exact byte count; `bytes` must not be below the base's length,
  // or the subtraction wraps.
  auto urlOf = [&base](size_t bytes) { return base + std::string(bytes - base.size(), 'u'); };
  // 498 ASCII bytes and one two-byte character: 500 bytes of UTF-8 from 499 characters.
  const std::wstring wideUrl500 = qrv::Utf8ToWide(urlOf(498)) + L"\u00e9";
  struct Case {
    const char* name;
    std::string urlA;   // used when not empty
    std::wstring urlW;  // used otherwise
    size_t bodyBytes;   // 0: no body
    CURLcode expected;
  };
  // The cases sit on both sides of each limit: 499 URL bytes and 8191 body bytes are the most that
  // is sent. One byte more fails, with a code that tells the two limits apart.
  const Case cases[] = {
      {"url 499 bytes", urlOf(499), L"", 0, CURLE_OK},
      {"url 500 bytes", urlOf(500), L"", 0, CURLE_URL_MALFORMAT},
      {"wide url of 500 UTF-8 bytes", "", wideUrl500, 0, CURLE_URL_MALFORMAT},
      {"body 8191 bytes", urlOf(40), L"", 8191, CURLE_OK},
      {"body 8192 bytes", urlOf(40), L"", 8192, CURLE_FILESIZE_EXCEEDED},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    server.ClearRequests();
    TestClient c;
    // A usable URL first: a refused one must not fall back to it.
    c.client.SetUrlA((base + "previous").c_str());
    if (!test.urlA.empty()) {
      c.client.SetUrlA(test.urlA.c_str());
    } else {
      c.client.SetUrl(test.urlW);
    }
    if (test.bodyBytes > 0) {
      // "b=" makes up two of the bytes, so 8191 needs 8189 fill characters.
      c.client.AddParam(L"b=" + std::wstring(test.bodyBytes - 2, L'x'));
    }
    EXPECT_EQ(c.client.Perform(), test.expected);
    const size_t sent = test.expected == CURLE_OK ? 1u : 0u;
    ASSERT_EQ(server.RequestCount(), sent);
    if (sent == 1) {
      const RecordedRequest request = server.Requests()[0];
      EXPECT_EQ(request.body.size(), test.bodyBytes);
      EXPECT_NE(request.path, "/previous");
    }
  }
}

// Answers that go wrong on the wire: each ends with a failure code, never as a success.
TEST(HttpClient, BrokenAnswersFail) {
  using Then = ScriptedAnswer::Then;
  // Promises 100 body bytes. The cases send 10 of them, so the client must still be waiting for 90
  // when the connection stalls or closes.
  const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    CURLcode expected;
  };
  const Case cases[] = {
      {"stalls mid-answer", {head100 + "BF12345678", Then::kStall}, CURLE_OPERATION_TIMEDOUT},
      {"stalls before the head", {"", Then::kStall}, CURLE_OPERATION_TIMEDOUT},
      // 100 bytes a second keeps a 1-byte floor happy for ever; below 1 KiB/s it ends.
      {"trickles mid-answer",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nBF", Then::kTrickle},
       CURLE_OPERATION_TIMEDOUT},
      {"closes early", {head100 + "BF12345678", Then::kClose}, CURLE_PARTIAL_FILE},
      {"closes without a byte", {"", Then::kClose}, CURLE_GOT_NOTHING},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new responder for each case, so its only connection takes the answer, and the count below
    // also shows that the client did not try again.
    ScriptedResponder responder(test.answer);
    TestClient c;
    // Three cases end only when the client gives up on a slow transfer, so a low limit keeps the
    // test short.
    c.client.SetStallLimitForTesting(1);
    c.client.SetUrlA((responder.BaseUrl() + "/script/get.php").c_str());
    c.client.AddParam(L"f=0");
    EXPECT_EQ(c.client.Perform(), test.expected);
    responder.ReleaseStalls();
    ASSERT_EQ(responder.Requests().size(), 1u);
    // The request is checked as raw text: it went out complete with its method and path, so the
    // failure lies in the answer.
    EXPECT_EQ(responder.Requests()[0].rfind("POST /script/get.php HTTP/1.1\r\n", 0), 0u);
  }
}

// The second number is the count of bytes downloaded so far. Returning 0 lets the transfer go on;
// libcurl aborts it on other values, apart from its own special continue code.
int CountProgress(void* data, double, double dlnow, double, double) {
  auto* seen = static_cast<std::vector<double>*>(data);
  seen->push_back(dlnow);
  return 0;
}

TEST(HttpClient, ProgressCallbackSeesTheDownload) {
  LoopbackServer server;
  const std::string body(300000, 'd');
  server.Answer("/manual.pdf", Reply{200, body});
  TestClient c;
  std::vector<double> seen;
  c.client.SetProgressCallback(&CountProgress);
  // The client hands this pointer back as the callback's first argument, so the vector has to live
  // through Perform.
  c.client.SetProgressData(&seen);
  c.client.SetUrlA((server.BaseUrl() + "/manual.pdf").c_str());
  ASSERT_EQ(c.client.Perform(), CURLE_OK);
  EXPECT_EQ(c.client.responseLength(), body.size());
  ASSERT_FALSE(seen.empty());
  // The last report must cover the whole body, so a progress display driven by it ends at the full
  // size.
  EXPECT_EQ(seen.back(), static_cast<double>(body.size()));
}

// An answer over the cap ends at once with its first bytes kept and the cut reported.
TEST(HttpClient, ResponseLimitCutsOffLongAnswers) {
  struct Case {
    uint32_t limit;
    size_t answerBytes;
    CURLcode expected;
    uint32_t keptBytes;
    bool truncated;
  };
  // A limit of 0 means none. With a limit of 10, an answer of 10 bytes is whole, while the 11th
  // byte ends the transfer with CURLE_WRITE_ERROR and leaves the first 10.
  const Case cases[] = {
      {0, 70000, CURLE_OK, 70000, false},         {10, 10, CURLE_OK, 10, false}, {10, 11, CURLE_WRITE_ERROR, 10, true},
      {10, 5000000, CURLE_WRITE_ERROR, 10, true}, {3, 0, CURLE_OK, 0, false},
  };
  LoopbackServer server;
  // One client goes through all the rows, so the row after a cut answer also shows that the
  // truncated mark and the old bytes are gone.
  TestClient c;
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.limit) + "/" + std::to_string(test.answerBytes));
    std::string body(test.answerBytes, 'x');
    if (!body.empty()) {
      // The first byte differs from the rest, so the comparison below can tell the start of the
      // answer from a later piece of it.
      body[0] = 'L';
    }
    server.Answer("/answer", Reply{200, body});
    c.client.SetResponseLimit(test.limit);
    c.client.SetUrlA((server.BaseUrl() + "/answer").c_str());
    EXPECT_EQ(c.client.Perform(), test.expected);
    EXPECT_EQ(c.client.responseLength(), test.keptBytes);
    EXPECT_EQ(c.client.responseTruncated(), test.truncated);
    EXPECT_EQ(Answer(c.client), body.substr(0, test.keptBytes));
  }
  c.client.ClearResponse();
  EXPECT_FALSE(c.client.responseTruncated());
}

TEST(HttpClient, WriteCallbackRefusesWhatCannotBeHeld) {
  char data[4] = {'a', 'b', 'c', 'd'};
  // The 32-bit length (plus the terminator) would overflow: nothing is taken or touched.
  ResponseBlock nearlyFull;
  // That is 4294967293 bytes held. Two more give 4294967295, the largest 32-bit value, and the
  // terminator would wrap it to 0. The response pointer is null, so the refusal has to come before
  // any copying.
  nearlyFull.responseLength = std::numeric_limits<uint32_t>::max() - 2;
  EXPECT_EQ(HttpClient::WriteToResponse(data, 1, 2, &nearlyFull), 0u);
  EXPECT_EQ(nearlyFull.response, nullptr);
  // size × count overflowing size_t.
  ResponseBlock empty;
  // The product wraps around, so it cannot be compared with a limit after multiplying. Returning 0
  // for a non-empty piece makes libcurl stop the transfer.
  EXPECT_EQ(HttpClient::WriteToResponse(data, std::numeric_limits<size_t>::max(), 2, &empty), 0u);
  EXPECT_EQ(empty.response, nullptr);
  // Pieces append behind each other, zero-terminated.
  ResponseBlock block;
  EXPECT_EQ(HttpClient::WriteToResponse(data, 1, 2, &block), 2u);
  // The size and count are swapped compared with the call before, yet the result is again 2: the
  // callback returns bytes, not items. libcurl takes any other number as a write error.
  EXPECT_EQ(HttpClient::WriteToResponse(data + 2, 2, 1, &block), 2u);
  ASSERT_NE(block.response, nullptr);
  EXPECT_STREQ(block.response, "abcd");
  EXPECT_EQ(block.responseLength, 4u);
  // The block is used here without a client, so the test gives the buffer back itself. Using free
  // means the callback must get its memory from malloc or realloc.
  std::free(block.response);
}

}  // namespace

}  // namespace qrv::test
