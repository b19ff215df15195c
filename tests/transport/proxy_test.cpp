// Proxy discovery over made-up Windows settings: the decision order and the registry checks.
#include "transport/proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transport/server.h"

namespace qrv::test {

namespace {

using Bytes = std::vector<unsigned char>;

// Stands in for the Windows settings: a test fills the answer fields, passes the object to the
// function under test, then reads the recording fields to see what was asked. Fields left alone
// mean that a source has nothing to offer, so a test sets just the sources it is about.
class FakeSources : public qrv::ProxySources {
 public:
  std::optional<qrv::IeProxyConfig> ie;
  std::optional<std::wstring> forUrl;
  std::optional<std::wstring> fallback;
  bool wow64 = false;
  std::optional<Bytes> registry;

  // Stays 0 when automatic configuration was never consulted; askedUrl and asked then hold no
  // question, and they keep just the latest one otherwise.
  int forUrlCalls = 0;
  std::wstring askedUrl;
  qrv::AutoProxyRequest asked;
  // One entry per registry read, so its size gives the number of reads and its entries the view
  // requested.
  std::vector<bool> registryViews;

  std::optional<qrv::IeProxyConfig> IeSettings() override { return ie; }
  std::optional<std::wstring> ProxyForUrl(const std::wstring& url, const qrv::AutoProxyRequest& request) override {
    ++forUrlCalls;
    askedUrl = url;
    asked = request;
    return forUrl;
  }
  std::optional<std::wstring> DefaultProxy() override { return fallback; }
  bool IsWow64() override { return wow64; }
  std::optional<Bytes> WinHttpSettingsValue(bool view) override {
    registryViews.push_back(view);
    return registry;
  }
};

// Stores the word lowest byte first: 1023 becomes FF 03 00 00. The vector is not grown, so offset
// + 4 must lie within it.
void PutWord(Bytes* bytes, size_t offset, uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    (*bytes)[offset + i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

// A WinHttpSettings value: header, second word, flags, L, the text, then `tail` more bytes.
Bytes Settings(uint32_t header, const std::string& text, uint32_t flags = 3, uint32_t second = 0, size_t tail = 12) {
  // With the default tail, "proxy:80" makes 16 + 8 + 12 = 36 bytes. A tail of 0 makes the value
  // end with its text, which the boundary tests need.
  Bytes bytes(16 + text.size() + tail, 0);
  PutWord(&bytes, 0, header);
  PutWord(&bytes, 4, second);
  PutWord(&bytes, 8, flags);
  // L matches the text here; tests that want a false length overwrite offset 12 afterwards.
  PutWord(&bytes, 12, static_cast<uint32_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[16 + i] = static_cast<unsigned char>(text[i]);
  }
  return bytes;
}

qrv::IeProxyConfig Ie(bool autoDetect, std::optional<std::wstring> configUrl, std::optional<std::wstring> proxy) {
  qrv::IeProxyConfig config;
  config.autoDetect = autoDetect;
  config.autoConfigUrl = std::move(configUrl);
  config.proxy = std::move(proxy);
  // The same in every configuration built here; no test looks at it.
  config.bypass = L"<local>";
  return config;
}

// FindProxyForServer is given no URL: it works from the server base, which is shared by the whole
// process. The fixture therefore swaps in a known base and puts the old one back, so other tests
// are not affected.
class ProxyDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = ServerBaseUrl();
    SetServerBaseUrlForTesting(L"http://updates.example:8080");
  }
  void TearDown() override { SetServerBaseUrlForTesting(saved_); }

 private:
  std::wstring saved_;
};

TEST_F(ProxyDiscovery, DecisionOrder) {
  const std::wstring pac = L"http://wpad/proxy.pac";
  struct Case {
    const char* name;
    std::optional<qrv::IeProxyConfig> ie;
    std::optional<std::wstring> forUrl;
    std::optional<std::wstring> fallback;
    std::optional<Bytes> registry;
    std::optional<std::wstring> expected;  // nullopt: false, out argument untouched
    int expectedForUrlCalls;
    bool expectAutoDetect;
    std::wstring expectConfigUrl;
  };
  const Case cases[] = {
      {"fixed proxy wins over auto-detect", Ie(true, pac, L"ie:81"), L"auto:82", L"def:83", Settings(24, "reg:84"),
       L"ie:81", 0, false, L""},
      {"auto-detect and config URL: auto-detect only", Ie(true, pac, std::nullopt), L"auto:82", L"def:83", std::nullopt,
       L"auto:82", 1, true, L""},
      {"config URL alone", Ie(false, pac, std::nullopt), L"pac:85", std::nullopt, std::nullopt, L"pac:85", 1, false,
       pac},
      {"automatic configuration names none: default", Ie(true, std::nullopt, std::nullopt), std::nullopt, L"def:83",
       std::nullopt, L"def:83", 1, true, L""},
      {"automatic configuration gives empty text: default", Ie(false, pac, std::nullopt), L"", L"def:83", std::nullopt,
       L"def:83", 1, false, pac},
      {"nothing in IE, no default: registry decides", Ie(false, std::nullopt, std::nullopt), std::nullopt, std::nullopt,
       Settings(24, "reg:84"), L"reg:84", 0, false, L""},
      {"IE settings unreadable: default", std::nullopt, L"auto:82", L"def:83", Settings(24, "reg:84"), L"def:83", 0,
       false, L""},
      {"empty default: registry", std::nullopt, std::nullopt, L"", Settings(24, "reg:84"), L"reg:84", 0, false, L""},
      {"registry with L = 0: no proxy", std::nullopt, std::nullopt, std::nullopt, Settings(24, ""), std::nullopt, 0,
       false, L""},
      {"no source names one", Ie(false, std::nullopt, std::nullopt), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, 0, false, L""},
      {"per-protocol form: the http entry", Ie(false, std::nullopt, L"https=b:2;http=a:1"), std::nullopt, std::nullopt,
       std::nullopt, L"a:1", 0, false, L""},
      {"script's list: its first proxy", Ie(false, pac, std::nullopt), L"PROXY a:1; PROXY b:2; DIRECT", L"def:83",
       std::nullopt, L"a:1", 1, false, pac},
      // The source that named proxies decided: the default is not asked instead.
      {"no entry for http: direct", Ie(false, std::nullopt, L"https=b:2;ftp=c:3"), std::nullopt, L"def:83",
       std::nullopt, std::nullopt, 0, false, L""},
      {"script says DIRECT first: direct", Ie(false, pac, std::nullopt), L"DIRECT; PROXY a:1", L"def:83", std::nullopt,
       std::nullopt, 1, false, pac},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSources sources;
    sources.ie = test.ie;
    sources.forUrl = test.forUrl;
    sources.fallback = test.fallback;
    sources.registry = test.registry;
    std::wstring proxy = L"untouched";
    const bool found = FindProxyForServer(sources, &proxy);
    EXPECT_EQ(found, test.expected.has_value());
    EXPECT_EQ(proxy, test.expected.value_or(L"untouched"));
    EXPECT_EQ(sources.forUrlCalls, test.expectedForUrlCalls);
    if (sources.forUrlCalls > 0) {
      EXPECT_EQ(sources.askedUrl, L"http://updates.example:8080/");
      EXPECT_EQ(sources.asked.useAutoDetect, test.expectAutoDetect);
      EXPECT_EQ(sources.asked.configUrl, test.expectConfigUrl);
    }
  }
}

TEST_F(ProxyDiscovery, AskedUrlIsSchemeAndHostOfTheBase) {
  const struct {
    std::wstring base;
    std::wstring asked;
  } cases[] = {
      {L"http://127.0.0.1:8080", L"http://127.0.0.1:8080/"},
      {L"http://updates.example/qrv", L"http://updates.example/"},
  };
  for (const auto& test : cases) {
    SetServerBaseUrlForTesting(test.base);
    FakeSources sources;
    // Auto-detect with no fixed proxy is what makes the search reach ProxyForUrl, where the URL is
    // recorded.
    sources.ie = Ie(true, std::nullopt, std::nullopt);
    sources.forUrl = L"p:1";
    std::wstring proxy;
    EXPECT_TRUE(FindProxyForServer(sources, &proxy));
    EXPECT_EQ(sources.askedUrl, test.asked);
  }
}

// Windows stores one proxy per scheme, or several to try in turn; a request takes the first
// that serves its scheme, and "DIRECT" (or no entry for it) means no proxy.
TEST(ProxyEntry, FirstEntryForTheScheme) {
  const struct {
    const wchar_t* text;
    const wchar_t* http;
    const wchar_t* https;
  } cases[] = {
      {L"127.0.0.1:3128", L"127.0.0.1:3128", L"127.0.0.1:3128"},
      {L"http=127.0.0.1:1;https=127.0.0.1:2", L"127.0.0.1:1", L"127.0.0.1:2"},
      {L"HTTPS=127.0.0.1:2; HTTP=127.0.0.1:1", L"127.0.0.1:1", L"127.0.0.1:2"},
      {L"http=a:1;https=b:2;ftp=c:3;socks=d:4", L"a:1", L"b:2"},
      {L"ftp=c:3;socks=d:4", L"", L""},
      {L"http=a:1", L"a:1", L""},
      {L"https=b:2 c:3", L"c:3", L"b:2"},
      {L"a:1;b:2", L"a:1", L"a:1"},
      {L" a:1  b:2 ", L"a:1", L"a:1"},
      {L"http=http://a:1", L"http://a:1", L""},
      {L"http://a:1;https=b:2", L"http://a:1", L"http://a:1"},
      {L"PROXY a:1; PROXY b:2; DIRECT", L"a:1", L"a:1"},
      {L"proxy  a:1;proxy b:2", L"a:1", L"a:1"},
      {L"PROXY a:1 b:2", L"a:1", L"a:1"},
      {L"DIRECT", L"", L""},
      {L"DIRECT; PROXY a:1", L"", L""},
      {L"SOCKS s:1; PROXY a:1", L"a:1", L"a:1"},
      {L"SOCKS5 s:1; HTTPS h:1; DIRECT", L"", L""},
      {L"PROXY; PROXY a:1", L"a:1", L"a:1"},
      {L";;", L"", L""},
      {L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qrv::WideToUtf8(c.text));
    EXPECT_EQ(ProxyEntryForScheme(c.text, L"http"), c.http);
    EXPECT_EQ(ProxyEntryForScheme(c.text, L"https"), c.https);
  }
}

// The scheme is the update server's own.
TEST_F(ProxyDiscovery, HttpsServerTakesTheHttpsEntry) {
  SetServerBaseUrlForTesting(L"https://updates.example");
  FakeSources sources;
  sources.ie = Ie(false, std::nullopt, L"http=a:1;https=b:2");
  std::wstring proxy;
  EXPECT_TRUE(FindProxyForServer(sources, &proxy));
  EXPECT_EQ(proxy, L"b:2");
}

TEST(WinHttpSettings, RegistryValueChecks) {
  std::string text1023(1023, 'a');
  // 16 + 3 = 19 bytes with a truthful L of 3, so the minimum size is the sole reason to refuse it.
  Bytes short19 = Settings(24, "p:1", 2, 0, 0);
  Bytes pastEnd = Settings(24, "abcdef", 2, 0, 0);  // 22 bytes, claiming 7 of text
  // The text would need 16 + 7 = 23 bytes, one more than there are.
  PutWord(&pastEnd, 12, 7);
  Bytes len1024 = Settings(24, std::string(1023, 'a'));
  // The value is 1052 bytes long with the byte added below, and L = 1024 needs just 1040. The text
  // fits, so the refusal has to come from the limit on L.
  PutWord(&len1024, 12, 1024);
  len1024.push_back('a');
  struct Case {
    const char* name;
    bool wow64;
    std::optional<Bytes> value;
    std::optional<std::wstring> expected;
  };
  // The header has to match the process, 24 natively and 40 under WOW64. Flags are tested as a
  // bit: 3 and 2 contain it, 1 does not. L = 0 is a successful read of an empty text, not a
  // failure; DecisionOrder shows the search then reporting no proxy.
  const Case cases[] = {
      {"native header 24", false, Settings(24, "proxy:80"), L"proxy:80"},
      {"WOW64 header 40", true, Settings(40, "proxy:80"), L"proxy:80"},
      {"WOW64 process, header 24", true, Settings(24, "proxy:80"), std::nullopt},
      {"native process, header 40", false, Settings(40, "proxy:80"), std::nullopt},
      {"second word not 0", false, Settings(24, "proxy:80", 3, 1), std::nullopt},
      {"flag 2 missing", false, Settings(24, "proxy:80", 1), std::nullopt},
      {"flag 2 alone", false, Settings(24, "proxy:80", 2), L"proxy:80"},
      {"L = 0", false, Settings(24, ""), L""},
      {"L = 1023", false, Settings(24, text1023), std::wstring(1023, L'a')},
      {"L = 1024", false, len1024, std::nullopt},
      {"value of 19 bytes", false, short19, std::nullopt},
      {"L past the end", false, pastEnd, std::nullopt},
      {"value missing", false, std::nullopt, std::nullopt},
      {"value under 20 bytes", false, Bytes(19, 0), std::nullopt},
      {"byte 0xE9 widens to U+00E9", false, Settings(24, "caf\xe9:80"), L"caf\u00e9:80"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSources sources;
    sources.wow64 = test.wow64;
    sources.registry = test.value;
    // Room for the longest accepted text, 1023 characters, and its terminator. The '#' filling
    // means that a terminator found in the buffer was written by the call.
    std::vector<wchar_t> buffer(1024, L'#');
    const bool found = ReadWinHttpSettingsProxy(sources, buffer.data());
    EXPECT_EQ(found, test.expected.has_value());
    // ASSERT, because the next line indexes the entry. The count is 1 for refused values too: a
    // failed check does not lead to a second read.
    ASSERT_EQ(sources.registryViews.size(), 1u);
    EXPECT_EQ(sources.registryViews[0], test.wow64);
    if (test.expected.has_value()) {
      EXPECT_EQ(std::wstring(buffer.data()), *test.expected);
    }
  }
}

TEST(WinHttpSettings, TextFillingTheValueExactlyIsRead) {
  // 20 bytes: a 4-byte text that ends exactly at the value's end.
  FakeSources sources;
  // 20 is also the smallest size accepted, since the 19-byte values above are refused, so this
  // value sits on both limits at once.
  sources.registry = Settings(24, "a:99", 2, 0, 0);
  std::vector<wchar_t> buffer(1024, L'#');
  EXPECT_TRUE(ReadWinHttpSettingsProxy(sources, buffer.data()));
  EXPECT_EQ(std::wstring(buffer.data()), L"a:99");
}

}  // namespace

}  // namespace qrv::test
