// The Windows proxy sources read real settings: registry values written for the test (and put back
// afterwards), and an automatic configuration script served from 127.0.0.1.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy_sources.h"
#include "support/loopback_server.h"
#include "transport/http_client.h"
#include "transport/proxy.h"
#include "transport/server.h"

namespace qrv::test {

namespace {

using Bytes = std::vector<unsigned char>;

// Both paths are relative to the root handle given to RegistryValue. The value under the machine
// key is shared by all users, and opening that key for writing normally needs administrator
// rights.
const wchar_t kMachineKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kUserKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Sets one registry value for a test and restores what was there (or its absence) afterwards.
class RegistryValue {
 public:
  // Creates the key when it is absent, so a test can run on an account that has never stored such
  // settings. The value is queried twice, first for its size and then for its bytes, and its type
  // is kept too, because a value put back under another type would read differently.
  RegistryValue(HKEY root, const wchar_t* key, const wchar_t* name) : name_(name) {
    RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, name_, nullptr, &savedType_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      RegQueryValueExW(key_, name_, nullptr, &savedType_, saved_.data(), &size);
      existed_ = true;
    }
  }
  // A failing ASSERT leaves the test by returning, so this still runs and puts the setting back. A
  // value that was absent is deleted instead of being written empty, because readers tell the two
  // apart.
  ~RegistryValue() {
    if (existed_) {
      RegSetValueExW(key_, name_, 0, savedType_, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key_, name_);
    }
    RegCloseKey(key_);
  }
  bool Set(DWORD type, const Bytes& bytes) {
    return RegSetValueExW(key_, name_, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
  }
  void Remove() { RegDeleteValueW(key_, name_); }

 private:
  HKEY key_ = nullptr;
  // Only the pointer is kept, so the text must outlive this object; the tests pass string
  // literals.
  const wchar_t* name_;
  DWORD savedType_ = 0;
  Bytes saved_;
  bool existed_ = false;
};

// Writes the low byte first, as Windows keeps a DWORD in memory: 24 becomes 24, 0, 0, 0.
void PutWord(Bytes* bytes, uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<unsigned char>(word >> (8 * i)));
}

void PutText(Bytes* bytes, const std::string& text) {
  PutWord(bytes, static_cast<uint32_t>(text.size()));
  bytes->insert(bytes->end(), text.begin(), text.end());
}

// The layout Windows keeps proxy settings in: header, flags, then counted proxy and bypass texts
// (and, for the IE form, a counted configuration URL).
Bytes SettingsBlob(uint32_t header, uint32_t flags, const std::string& proxy, const std::string& bypass,
                   const std::string* configUrl = nullptr) {
  Bytes bytes;
  PutWord(&bytes, header);
  PutWord(&bytes, 0);
  PutWord(&bytes, flags);
  PutText(&bytes, proxy);
  PutText(&bytes, bypass);
  if (configUrl != nullptr) PutText(&bytes, *configUrl);
  PutWord(&bytes, 0);
  return bytes;
}

TEST(Win32ProxySources, WinHttpSettingsValueIsReadAsStored) {
  qrv::ProxySources& sources = qrv::PlatformProxySources();
  // A 64-bit process never runs under WOW64.
  EXPECT_FALSE(sources.IsWow64());

  RegistryValue value(HKEY_LOCAL_MACHINE, kMachineKey, L"WinHttpSettings");
  const Bytes withProxy = SettingsBlob(24, 2, "127.0.0.1:3128", "<local>");
  // Written out by hand: header 24, a zero word, flags 2, a one-byte proxy text 0xE9 and an empty
  // bypass text. The byte 0xE9 would come back changed if the reader passed the value through a
  // text conversion.
  const Bytes highBytes = {24, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0xE9, 0, 0, 0, 0};
  struct Case {
    const char* name;
    DWORD type;
    Bytes stored;
    // nullopt stands for no usable value; an empty vector stands for a binary value of zero
    // length.
    std::optional<Bytes> read;
  };
  const Case cases[] = {
      {"fixed proxy", REG_BINARY, withProxy, withProxy},
      {"bytes above 0x7F", REG_BINARY, highBytes, highBytes},
      {"empty binary value", REG_BINARY, {}, Bytes{}},
      {"not binary", REG_SZ, {'a', 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(value.Set(c.type, c.stored)) << c.name;
    EXPECT_EQ(sources.WinHttpSettingsValue(false), c.read) << c.name;
  }
  // The last case left a REG_SZ value behind. It has to go before the missing value can be tested,
  // since both give nullopt.
  value.Remove();
  EXPECT_EQ(sources.WinHttpSettingsValue(false), std::nullopt) << "missing value";

  // WinHTTP's own default configuration comes from the same value.
  ASSERT_TRUE(value.Set(REG_BINARY, withProxy));
  // The result is the proxy text alone; the "<local>" bypass stored beside it does not appear.
  EXPECT_EQ(sources.DefaultProxy(), std::optional<std::wstring>(L"127.0.0.1:3128"));
}

TEST(Win32ProxySources, IeSettingsOfTheCurrentUser) {
  qrv::ProxySources& sources = qrv::PlatformProxySources();
  RegistryValue value(HKEY_CURRENT_USER, kUserKey, L"DefaultConnectionSettings");
  const std::string pac = "http://127.0.0.1:9/proxy.pac";
  struct Case {
    const char* name;
    uint32_t flags;  // 2 fixed proxy, 4 configuration URL, 8 auto-detect
    std::string proxy;
    std::string configUrl;
    bool autoDetect;
    std::optional<std::wstring> expectProxy;
    std::optional<std::wstring> expectConfigUrl;
  };
  // Flags 2 | 8 make 10, so a fixed proxy and auto-detect are reported together. With flags 1
  // neither text is reported, yet the settings as a whole still count as present.
  const Case cases[] = {
      {"fixed proxy with auto-detect", 2 | 8, "10.1.1.1:8080", "", true, L"10.1.1.1:8080", std::nullopt},
      {"configuration URL only", 4, "", pac, false, std::nullopt, L"http://127.0.0.1:9/proxy.pac"},
      {"nothing", 1, "", "", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The URL is passed by pointer in each case, so the blob keeps the IE form even when the URL
    // is empty.
    ASSERT_TRUE(value.Set(REG_BINARY, SettingsBlob(0x46, c.flags, c.proxy, "", &c.configUrl))) << c.name;
    const std::optional<qrv::IeProxyConfig> ie = sources.IeSettings();
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(ie.has_value()) << c.name;
    EXPECT_EQ(ie->autoDetect, c.autoDetect) << c.name;
    EXPECT_EQ(ie->proxy, c.expectProxy) << c.name;
    EXPECT_EQ(ie->autoConfigUrl, c.expectConfigUrl) << c.name;
  }
}

TEST(Win32ProxySources, ProxyForUrlRunsTheConfigurationScript) {
  qrv::test::LoopbackServer server;
  server.Answer("/proxy.pac", qrv::test::Reply{200,
                                               "function FindProxyForURL(url, host) {\n"
                                               "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:3128\";\n"
                                               "  return \"DIRECT\";\n"
                                               "}\n",
                                               "application/x-ns-proxy-autoconfig"});
  qrv::ProxySources& sources = qrv::PlatformProxySources();
  qrv::AutoProxyRequest byScript;
  byScript.configUrl = server.BaseUrlW() + L"/proxy.pac";
  EXPECT_EQ(sources.ProxyForUrl(L"http://127.0.0.1:8080/", byScript), std::optional<std::wstring>(L"127.0.0.1:3128"));

  qrv::AutoProxyRequest missingScript;
  missingScript.configUrl = server.BaseUrlW() + L"/absent.pac";
  // The server was given no answer for this path, so there is no script to run and the lookup
  // yields nullopt.
  EXPECT_EQ(sources.ProxyForUrl(L"http://127.0.0.1:8080/", missingScript), std::nullopt);

  // No DHCP or DNS discovery answers on this machine.
  qrv::AutoProxyRequest detect;
  detect.useAutoDetect = true;
  EXPECT_EQ(sources.ProxyForUrl(L"http://127.0.0.1:8080/", detect), std::nullopt);
}

// From the Windows settings to the wire: the proxy that the current user's IE settings, or
// alone the "WinHttpSettings" value, name really carries the client's request. The loopback
// server plays the proxy and sees the absolute-form request line for a host that does not exist.
TEST(Win32ProxySources, RequestsGoThroughTheProxyTheSettingsName) {
  qrv::test::LoopbackServer proxy;
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port());
  // The default answer is used because the request target is an absolute URL, not a path
  // registered with Answer.
  proxy.SetDefault([](const qrv::test::RecordedRequest&) { return qrv::test::Reply{200, "L"}; });
  RegistryValue ie(HKEY_CURRENT_USER, kUserKey, L"DefaultConnectionSettings");
  RegistryValue machine(HKEY_LOCAL_MACHINE, kMachineKey, L"WinHttpSettings");
  // The base URL is shared by the whole process, so the old one is kept and set again at the end.
  const std::wstring previousBase = ServerBaseUrl();
  // Names under .invalid never resolve, so a request for this host can succeed only if the proxy
  // takes it.
  SetServerBaseUrlForTesting(L"http://update.invalid:8080");
  const std::string none;
  struct Case {
    const char* name;
    Bytes ieSettings;
    std::optional<Bytes> winHttpSettings;
  };
  // Each case leaves one source naming the proxy. The first removes the machine value; the second
  // stores IE settings with flags 1 and an empty proxy text.
  const Case cases[] = {
      {"IE settings of the current user", SettingsBlob(0x46, 2 | 1, proxyText, "", &none), std::nullopt},
      {"WinHttpSettings value alone", SettingsBlob(0x46, 1, "", "", &none), SettingsBlob(24, 2, proxyText, "")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ie.Set(REG_BINARY, c.ieSettings)) << c.name;
    if (c.winHttpSettings) {
      ASSERT_TRUE(machine.Set(REG_BINARY, *c.winHttpSettings)) << c.name;
    } else {
      machine.Remove();
    }
    std::wstring found;
    ASSERT_TRUE(FindProxyForServer(&found)) << c.name;
    // Widening character by character is enough here, since the text holds only digits, dots and a
    // colon.
    EXPECT_EQ(found, std::wstring(proxyText.begin(), proxyText.end())) << c.name;

    // One server records the requests of both cases, so each case checks for growth by one instead
    // of a fixed total.
    const size_t before = proxy.Requests().size();
    HttpClient client;
    client.SetProxy(found);
    client.SetUrl(ServerUrl(L"/script/update.php"));
    client.AddParam(L"serial=1");
    EXPECT_EQ(client.Perform(), CURLE_OK) << c.name;
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    // The target ends at the script's name, so the serial parameter did not travel in the query
    // string.
    EXPECT_EQ(requests.back().target, "http://update.invalid:8080/script/update.php") << c.name;
  }
  SetServerBaseUrlForTesting(previousBase);
}

}  // namespace

}  // namespace qrv::test
