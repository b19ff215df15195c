// The Wi-Fi dialog driven as a user would: each case loads a settings file, runs click-and-type
// steps through the window system and checks the messages, the controls and the file.
#include "wifi/wifi_settings_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "platform/text.h"
#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

const char kSettings[] = "wifi/wifisettings.dat";
const wchar_t kNameEmpty[] = L"Error: Network name is empty";
const wchar_t kInvalidIp[] = L"Invalid IP address";
const wchar_t kPasswordEmpty[] = L"Error: password is empty";
const wchar_t kSaveFailed[] = L"Error saving settings";

// The 280-byte record followed by its checksum, low byte first. The checksum comes from
// WiFiSettingsChecksum itself, which wifi_settings_test.cpp checks against its own computation.
std::string FileImage(const WiFiSettingsRecord& record) {
  std::string image(reinterpret_cast<const char*>(record.bytes), kWiFiRecordBytes);
  const uint32_t h = WiFiSettingsChecksum(record.bytes);
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  return image;
}

// Standalone "Lab" with WPA, Client "Office" with WPA2 and the fixed address 192.168.1.10.
WiFiSettingsRecord Loaded(int32_t mode) {
  WiFiSettingsRecord r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  r.set_mode(mode);
  r.SetText(WiFiText::StandaloneSsid, L"Lab");
  r.SetText(WiFiText::StandalonePassword, L"labpass");
  r.set_standaloneSecurity(Wpa);
  r.SetText(WiFiText::ClientSsid, L"Office");
  r.SetText(WiFiText::ClientPassword, L"officepass");
  r.set_clientSecurity(Wpa2);
  r.set_clientIpMode(Manual);
  // One byte per number with the first one highest: C0 A8 01 0A is 192, 168, 1, 10.
  r.set_clientIpAddress(0xC0A8010Au);
  r.SetU32(kWiFiReservedOffset, 0x12345678u);
  return r;
}

using Setup = std::function<void(WiFiSettingsRecord&)>;
const Setup kStandalone = [](WiFiSettingsRecord& r) { r = Loaded(Standalone); };
const Setup kClient = [](WiFiSettingsRecord& r) { r = Loaded(Client); };

struct Step {
  enum Kind { kClick, kType, kEnter } kind;
  int id;
  std::wstring text;
};
Step Click(int id) { return {Step::kClick, id, L""}; }
Step Type(int id, const std::wstring& text) { return {Step::kType, id, text}; }
Step Enter() { return {Step::kEnter, 0, L""}; }

// One dialog on its own user-interface thread, with its message boxes captured.
class DialogRun {
 public:
  // Returns once the dialog's window is found, or with a null window, which callers must check
  // before they run steps. The hook is set before the thread starts, so that no message box can
  // come up uncaught. Use one DialogRun at a time, as the destructor clears the hook.
  explicit DialogRun(const std::string& serial) {
    qrv::ws::SetMessageBoxHook([this](const std::wstring& text, unsigned) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(text);
      return qrv::kIdOk;
    });
    // DoModal blocks until the dialog closes, so the dialog gets a thread of its own while the
    // test sends steps. The serial is captured by value, since callers pass a temporary. The lock
    // is taken only after DoModal returns; held across it, it would block the hook and Messages().
    thread_ = std::thread([this, serial] {
      CWiFiSettingsDlg dialog(serial);
      const int result = dialog.DoModal();
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
    });
    window_ = ui::WaitForDialog(IDD_WIFI);
  }
  ~DialogRun() {
    // An open dialog would keep DoModal running and the join below waiting for good, so Escape
    // closes it. The zero timeout only asks whether it has already closed.
    if (window_ != nullptr && !ui::WaitForClose(window_, 0)) ui::PressEscape(window_);
    thread_.join();
    // Cleared only after the join, since the hook uses this object and the dialog can call it
    // until its thread ends.
    qrv::ws::SetMessageBoxHook(nullptr);
  }
  WindowHandle window() const { return window_; }
  void Run(const Step& step) {
    if (step.kind == Step::kClick) ui::Click(window_, step.id);
    if (step.kind == Step::kType) ui::Type(window_, step.id, step.text);
    if (step.kind == Step::kEnter) ui::PressEnter(window_);
    if (!ui::WaitForClose(window_, 0)) ui::Sync(window_);
  }
  std::vector<std::wstring> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The dialog's result once it has closed; 0 while it is open.
  int Result() {
    if (!ui::WaitForClose(window_, 5000)) return 0;
    // result_ is stored after DoModal returns, which can be later than the closing of the window;
    // without the join the initial -2 could come back.
    thread_.join();
    // The destructor joins unconditionally, and joining a std::thread twice throws, so an empty
    // thread takes the old one's place.
    thread_ = std::thread([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> messages_;
  int result_ = -2;
  std::thread thread_;
  WindowHandle window_ = nullptr;
};

// One table row for RunCase. The message list is compared exactly, so an empty one means that no
// box may appear.
struct DialogCase {
  const char* name;
  Setup file;  // null: no settings file
  std::vector<Step> steps;
  std::vector<std::wstring> messages;
  int result;  // 0: the dialog stays open
  // Checked on the open dialog after the steps (result 0 only).
  std::function<void(WindowHandle)> controls = nullptr;
  // Checked on the saved file (result kIdOk only); otherwise the file must be unchanged.
  std::function<void(const WiFiSettingsRecord& loaded, const WiFiSettingsRecord& saved)> stored = nullptr;
  // Leaves out the folder Save writes into. Keep file null with it, since a settings file can't
  // lie on the card without its folder.
  bool noWifiFolder = false;
};

// Plays one case on a fresh card. Unless kIdOk is expected, the file must have the same bytes
// afterwards, or still be missing. After kIdOk it is loaded back with LoadWiFiSettings, whose 0
// shows that length and checksum agree, before stored looks at it. A failed ASSERT leaves only
// this function, so the other rows of a table still run.
void RunCase(const DialogCase& c) {
  SCOPED_TRACE(c.name);
  qrv::test::TempCard card;
  WiFiSettingsRecord loaded;
  std::memset(loaded.bytes, 0, sizeof loaded.bytes);
  if (!c.noWifiFolder) std::filesystem::create_directory("wifi");
  if (c.file) {
    c.file(loaded);
    card.Write(kSettings, FileImage(loaded));
  }
  bool existed = false;
  const std::string before = card.Read(kSettings, &existed);

  DialogRun run("42");
  ASSERT_NE(run.window(), nullptr);
  for (const Step& step : c.steps) run.Run(step);
  EXPECT_EQ(run.Messages(), c.messages);
  if (c.result == 0) {
    EXPECT_FALSE(ui::WaitForClose(run.window(), 0));
    if (c.controls) c.controls(run.window());
  } else {
    EXPECT_EQ(run.Result(), c.result);
  }
  if (c.result != qrv::kIdOk) {
    bool exists = false;
    EXPECT_EQ(card.Read(kSettings, &exists), before);
    EXPECT_EQ(exists, existed);
    return;
  }
  const std::string after = card.Read(kSettings);
  ASSERT_EQ(after.size(), kWiFiFileBytes);
  WiFiSettingsRecord saved;
  ASSERT_EQ(LoadWiFiSettings(saved), 0);
  if (c.stored) c.stored(loaded, saved);
}

// Raw bytes from `from` up to but not including `to`. Unlike GetText, this includes what lies
// behind a terminator.
std::string Block(const WiFiSettingsRecord& r, size_t from, size_t to) {
  return std::string(reinterpret_cast<const char*>(r.bytes) + from, to - from);
}

// The Client configuration (136-279, the reserved word included) and the Standalone one (4-135).
std::string ClientBlock(const WiFiSettingsRecord& r) { return Block(r, kWiFiClientSsidOffset, kWiFiRecordBytes); }
std::string StandaloneBlock(const WiFiSettingsRecord& r) {
  return Block(r, kWiFiStandaloneSsidOffset, kWiFiClientSsidOffset);
}

// The controls follow mode, security and IP mode together: Standalone or DHCP disables the address
// edit, Open the password edit and its show box.
TEST(WiFiSettingsDialog, ShowsTheRecordAndItsViews) {
  const DialogCase cases[] = {
      {"no file: the defaults",
       nullptr,
       {},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_EQ(ui::Title(w), LookupText(kTextWiFiSettings));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SAVE), LookupText(kTextSave));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_MAC_LABEL), LookupText(kTextMacAddress));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_STANDALONE));
         EXPECT_FALSE(ui::Checked(w, IDC_WIFI_CLIENT));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_OPEN));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"QRV-X-42");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_MAC), L"");
         for (int id : {IDC_WIFI_PASSWORD, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_DHCP, IDC_WIFI_MANUAL, IDC_WIFI_IP}) {
           EXPECT_FALSE(ui::Enabled(w, id)) << id;
         }
         EXPECT_TRUE(ui::Enabled(w, IDC_WIFI_SSID));
       }},
      {"Client, WPA2, Manual",
       kClient,
       {},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_CLIENT));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_WPA2));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_MANUAL));
         EXPECT_FALSE(ui::Checked(w, IDC_WIFI_DHCP));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Office");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"officepass");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_IP), L"192.168.1.10");
         for (int id : {IDC_WIFI_PASSWORD, IDC_WIFI_SHOW_PASSWORD, IDC_WIFI_DHCP, IDC_WIFI_MANUAL, IDC_WIFI_IP}) {
           EXPECT_TRUE(ui::Enabled(w, id)) << id;
         }
         EXPECT_NE(ui::PasswordChar(w, IDC_WIFI_PASSWORD), 0);
       }},
      {"Client with DHCP: the IP edit is disabled",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Client);
         r.set_clientIpMode(Dhcp);
       },
       {},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_DHCP));
         EXPECT_TRUE(ui::Enabled(w, IDC_WIFI_DHCP));
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_IP));
       }},
      {"Open in force: the stored password shows in a disabled edit",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Standalone);
         r.set_standaloneSecurity(Open);
       },
       {},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_OPEN));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"labpass");
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_PASSWORD));
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_SHOW_PASSWORD));
       }},
      {"an unknown mode in the file: the defaults",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Standalone);
         // One bad field throws out the whole record: the name shown is QRV-X-42 and not the Lab
         // that the file also holds.
         r.set_mode(5);
       },
       {},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_STANDALONE));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_OPEN));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"QRV-X-42");
       }},
      {"Manual for a Client that never had an address shows 0.0.0.0",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Client);
         r.set_clientIpMode(Dhcp);
         r.set_clientIpAddress(0);
       },
       {Click(IDC_WIFI_MANUAL)},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_EQ(ui::Text(w, IDC_WIFI_IP), L"0.0.0.0");
         EXPECT_TRUE(ui::Enabled(w, IDC_WIFI_IP));
       }},
  };
  for (const DialogCase& c : cases) RunCase(c);
}

TEST(WiFiSettingsDialog, ClicksBringBackTheStoredAddress) {
  for (int id : {IDC_WIFI_OPEN, IDC_WIFI_WPA, IDC_WIFI_WPA2, IDC_WIFI_MANUAL, IDC_WIFI_CLIENT}) {
    SCOPED_TRACE(id);
    RunCase({"typed address dropped", kClient, {Type(IDC_WIFI_IP, L"9.9.9.9"), Click(id)}, {}, 0, [](WindowHandle w) {
               EXPECT_EQ(ui::Text(w, IDC_WIFI_IP), L"192.168.1.10");
             }});
  }
}

// A switch first moves name and password from the edits into the record in memory, then shows the
// other mode's part of that record. Nothing reaches the file until Save, which the last case
// proves by leaving through Cancel.
TEST(WiFiSettingsDialog, ModeSwitchKeepsWhatWasTypedForTheModeLeft) {
  // The third case types a password under WPA2 and then picks Open before it leaves Client. The
  // switch then doesn't take the edit's text, so officepass from the file is back when Client
  // returns.
  const DialogCase cases[] = {
      {"typed name and password come back",
       kStandalone,
       {Type(IDC_WIFI_SSID, L"Typed"), Type(IDC_WIFI_PASSWORD, L"typedpw"), Click(IDC_WIFI_CLIENT)},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Office");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"officepass");
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_WPA2));
         ui::Click(w, IDC_WIFI_STANDALONE);
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Typed");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"typedpw");
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_WPA));
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_IP));
       }},
      {"an empty name keeps the stored one; an empty password is kept",
       kStandalone,
       {Type(IDC_WIFI_SSID, L""), Type(IDC_WIFI_PASSWORD, L""), Click(IDC_WIFI_CLIENT), Click(IDC_WIFI_STANDALONE)},
       {},
       0,
       [](WindowHandle w) {
         // The two edits follow different rules: an empty name isn't taken over, so Lab remains,
         // while an empty password replaces labpass.
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Lab");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"");
       }},
      {"with Open the password edit is not kept",
       kClient,
       {Type(IDC_WIFI_PASSWORD, L"typedpw"), Click(IDC_WIFI_OPEN), Click(IDC_WIFI_STANDALONE), Click(IDC_WIFI_CLIENT)},
       {},
       0,
       [](WindowHandle w) { EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"officepass"); }},
      {"clicking the mode in force drops the typing",
       kStandalone,
       {Type(IDC_WIFI_SSID, L"Typed"), Type(IDC_WIFI_PASSWORD, L"typedpw"), Click(IDC_WIFI_STANDALONE)},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Lab");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"labpass");
       }},
      {"the switch alone writes nothing",
       kStandalone,
       {Click(IDC_WIFI_CLIENT), Click(IDC_WIFI_CANCEL)},
       {},
       qrv::kIdCancel},
  };
  for (const DialogCase& c : cases) RunCase(c);
}

// Save stops at the first check that fails, with one message, and leaves the dialog open and the
// file untouched. The name is checked first, whatever the other edits hold.
TEST(WiFiSettingsDialog, SaveChecksInOrder) {
  // In the folder case the defaults apply, as there is no file. They are Open, so the empty
  // password passes and the save itself is what fails. The trailing true sets noWifiFolder.
  const DialogCase cases[] = {
      {"empty name, bad address, empty password: only the name",
       kClient,
       {Type(IDC_WIFI_SSID, L""), Type(IDC_WIFI_IP, L"x"), Type(IDC_WIFI_PASSWORD, L""), Click(IDC_WIFI_SAVE)},
       {kNameEmpty},
       0},
      {"Standalone WPA with an empty password",
       kStandalone,
       {Type(IDC_WIFI_PASSWORD, L""), Click(IDC_WIFI_SAVE)},
       {kPasswordEmpty},
       0},
      {"Client WPA2 with an empty password",
       kClient,
       {Type(IDC_WIFI_PASSWORD, L""), Click(IDC_WIFI_SAVE)},
       {kPasswordEmpty},
       0},
      {"empty address", kClient, {Type(IDC_WIFI_IP, L""), Click(IDC_WIFI_SAVE)}, {kInvalidIp}, 0},
      {"three numbers", kClient, {Type(IDC_WIFI_IP, L"192.168.1"), Click(IDC_WIFI_SAVE)}, {kInvalidIp}, 0},
      {"a number above 255", kClient, {Type(IDC_WIFI_IP, L"10.0.300.1"), Click(IDC_WIFI_SAVE)}, {kInvalidIp}, 0},
      {"no wifi folder",
       nullptr,
       {Type(IDC_WIFI_SSID, L"Lab"), Click(IDC_WIFI_SAVE)},
       {kSaveFailed},
       0,
       [](WindowHandle w) { EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"Lab"); },
       nullptr,
       true},
      {"every failure leaves the dialog usable",
       kClient,
       {Type(IDC_WIFI_SSID, L""), Click(IDC_WIFI_SAVE), Type(IDC_WIFI_SSID, L"Net"), Type(IDC_WIFI_IP, L"1.2"),
        Click(IDC_WIFI_SAVE), Type(IDC_WIFI_IP, L"10.1.1.1"), Type(IDC_WIFI_PASSWORD, L""), Click(IDC_WIFI_SAVE),
        Type(IDC_WIFI_PASSWORD, L"pw"), Click(IDC_WIFI_SAVE)},
       {kNameEmpty, kInvalidIp, kPasswordEmpty},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.GetText(WiFiText::ClientSsid), L"Net");
         EXPECT_EQ(s.GetText(WiFiText::ClientPassword), L"pw");
         EXPECT_EQ(s.clientIpAddress(), 0x0A010101u);
       }},
  };
  for (const DialogCase& c : cases) RunCase(c);
}

// Save copies the edits into the part of the record for the mode in force and writes the whole
// record, so what the file held for the other mode has to come back unchanged. The exception is a
// name or password that a mode switch had already taken over.
TEST(WiFiSettingsDialog, SaveWritesTheModeInForceAndKeepsTheOther) {
  const DialogCase cases[] = {
      {"Standalone: Client kept as loaded",
       kStandalone,
       {Type(IDC_WIFI_SSID, L"Shop"), Click(IDC_WIFI_WPA2), Type(IDC_WIFI_PASSWORD, L"secret"), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord& l, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.mode(), Standalone);
         // Shop was typed before the click on WPA2, so that click must leave the name edit alone.
         EXPECT_EQ(s.GetText(WiFiText::StandaloneSsid), L"Shop");
         EXPECT_EQ(s.GetText(WiFiText::StandalonePassword), L"secret");
         EXPECT_EQ(s.standaloneSecurity(), Wpa2);
         EXPECT_EQ(ClientBlock(s), ClientBlock(l));
       }},
      {"Client: Standalone kept as loaded",
       kClient,
       {Type(IDC_WIFI_SSID, L"Office2"), Type(IDC_WIFI_IP, L"10.0.0.5"), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord& l, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.mode(), Client);
         EXPECT_EQ(s.GetText(WiFiText::ClientSsid), L"Office2");
         EXPECT_EQ(s.clientIpAddress(), 0x0A000005u);
         EXPECT_EQ(s.clientIpMode(), Manual);
         EXPECT_EQ(StandaloneBlock(s), StandaloneBlock(l));
         EXPECT_EQ(s.reserved(), 0x12345678u);
       }},
      {"trailing text after the address is ignored",
       kClient,
       {Type(IDC_WIFI_IP, L"1.2.3.4abc"), Enter()},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) { EXPECT_EQ(s.clientIpAddress(), 0x01020304u); }},
      {"DHCP stores address 0 without reading the edit",
       kClient,
       {Click(IDC_WIFI_DHCP), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.clientIpMode(), Dhcp);
         EXPECT_EQ(s.clientIpAddress(), 0u);
       }},
      {"Open keeps the stored password without reading the edit",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Standalone);
         r.set_standaloneSecurity(Open);
       },
       {Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.standaloneSecurity(), Open);
         EXPECT_EQ(s.GetText(WiFiText::StandalonePassword), L"labpass");
       }},
      {"security 3 shown as WPA2 and saved as 2",
       [](WiFiSettingsRecord& r) {
         r = Loaded(Client);
         // 3 is accepted as a second form of WPA2 and turned into 2 by a save, even when the user
         // changes nothing. A 4 in the mode in force makes the record invalid, as
         // wifi_settings_test.cpp shows.
         r.set_clientSecurity(3);
       },
       {Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) { EXPECT_EQ(s.clientSecurity(), Wpa2); }},
      {"a name switched away from is saved with the other mode",
       kStandalone,
       {Type(IDC_WIFI_SSID, L"Typed"), Click(IDC_WIFI_CLIENT), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.mode(), Client);
         // Typed never went through Save's own reading of the edits: the click on Client put it
         // into the record, and the save wrote the record as a whole.
         EXPECT_EQ(s.GetText(WiFiText::StandaloneSsid), L"Typed");
       }},
      {"a shorter name leaves the older tail behind its terminator",
       kClient,
       {Type(IDC_WIFI_SSID, L"Of"), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         // Office is stored as its six letters and a zero. Writing Of and its terminator covers
         // the first three bytes, so the second f becomes 0 and ice stays. The length 7 is given
         // because a plain C string would end at the first zero.
         EXPECT_EQ(Block(s, kWiFiClientSsidOffset, kWiFiClientSsidOffset + 7), std::string("Of\0ice\0", 7));
       }},
      {"a 70-character name is stored as its first 64",
       kStandalone,
       {Type(IDC_WIFI_SSID, std::wstring(64, L'n') + L"EXTRA!"), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         // 64 characters fill the field with no room for a terminator, so GetText must stop at the
         // field's end. The password lies right behind it at byte 68 and would show an overrun by
         // EXTRA!.
         EXPECT_EQ(s.GetText(WiFiText::StandaloneSsid), std::wstring(64, L'n'));
         EXPECT_EQ(s.GetText(WiFiText::StandalonePassword), L"labpass");
       }},
      {"characters above U+00FF become '?'",
       kStandalone,
       {Type(IDC_WIFI_SSID, L"caf\u00e9\u2603"), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         // U+00E9 fits in the single byte a character gets, so it is kept; U+2603 doesn't.
         EXPECT_EQ(s.GetText(WiFiText::StandaloneSsid), L"caf\u00e9?");
       }},
      {"no file: Save writes the defaults",
       nullptr,
       {Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         EXPECT_EQ(s.mode(), Standalone);
         EXPECT_EQ(s.GetText(WiFiText::StandaloneSsid), L"QRV-X-42");
       }},
  };
  for (const DialogCase& c : cases) RunCase(c);
}

TEST(WiFiSettingsDialog, ResetAndCancelWriteNothing) {
  const DialogCase cases[] = {
      {"Reset shows the defaults",
       kClient,
       {Click(IDC_WIFI_RESET)},
       {},
       0,
       [](WindowHandle w) {
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_STANDALONE));
         EXPECT_TRUE(ui::Checked(w, IDC_WIFI_OPEN));
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID), L"QRV-X-42");
         EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"");
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_PASSWORD));
         EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_MANUAL));
       }},
      {"Reset then Cancel", kClient, {Click(IDC_WIFI_RESET), Click(IDC_WIFI_CANCEL)}, {}, qrv::kIdCancel},
      {"typing then Cancel", kStandalone, {Type(IDC_WIFI_SSID, L"Other"), Click(IDC_WIFI_CANCEL)}, {}, qrv::kIdCancel},
      {"Reset then Save writes the defaults",
       kClient,
       {Click(IDC_WIFI_RESET), Click(IDC_WIFI_SAVE)},
       {},
       qrv::kIdOk,
       nullptr,
       [](const WiFiSettingsRecord&, const WiFiSettingsRecord& s) {
         WiFiSettingsRecord expected;
         // The expected record is built with the same serial as the dialog's. Comparing the full
         // 280 bytes also shows that Reset cleared the Client part and the reserved word that
         // kClient had loaded.
         ResetWiFiSettings(expected, "42");
         EXPECT_EQ(std::memcmp(s.bytes, expected.bytes, kWiFiRecordBytes), 0);
       }},
  };
  for (const DialogCase& c : cases) RunCase(c);
}

// The tick and the unmasked text are the state that has to last while Open disables the controls
// and WPA2 enables them again.
TEST(WiFiSettingsDialog, ShowPasswordSurvivesSecuritySwitches) {
  RunCase({"show, Open, WPA, hide", kStandalone, {}, {}, 0, [](WindowHandle w) {
             const wchar_t masking = ui::PasswordChar(w, IDC_WIFI_PASSWORD);
             ASSERT_NE(masking, 0);
             EXPECT_FALSE(ui::Checked(w, IDC_WIFI_SHOW_PASSWORD));
             ui::Click(w, IDC_WIFI_SHOW_PASSWORD);
             EXPECT_EQ(ui::PasswordChar(w, IDC_WIFI_PASSWORD), 0);
             ui::Click(w, IDC_WIFI_OPEN);
             EXPECT_FALSE(ui::Enabled(w, IDC_WIFI_SHOW_PASSWORD));
             EXPECT_TRUE(ui::Checked(w, IDC_WIFI_SHOW_PASSWORD));
             ui::Click(w, IDC_WIFI_WPA2);
             EXPECT_TRUE(ui::Checked(w, IDC_WIFI_SHOW_PASSWORD));
             EXPECT_EQ(ui::PasswordChar(w, IDC_WIFI_PASSWORD), 0);
             EXPECT_EQ(ui::Text(w, IDC_WIFI_PASSWORD), L"labpass");
             ui::Click(w, IDC_WIFI_SHOW_PASSWORD);
             EXPECT_EQ(ui::PasswordChar(w, IDC_WIFI_PASSWORD), masking);
           }});
}

TEST(WiFiSettingsDialog, ShowsTheMacAddressText) {
  qrv::test::TempCard card;
  card.Write("wifi/mac.txt", "00:11:22:33:44:55\r\n");
  DialogRun run("42");
  ASSERT_NE(run.window(), nullptr);
  EXPECT_EQ(ui::Text(run.window(), IDC_WIFI_MAC), L"00:11:22:33:44:55");
  EXPECT_TRUE(ui::Checked(run.window(), IDC_WIFI_STANDALONE));
}

TEST(WiFiSettingsDialog, JapaneseLabelsEnglishMessages) {
  // The text table is one global that ChooseTextTable switches, so the value in force is kept and
  // put back for the tests that follow.
  const TextEntry* const previous = g_texts;
  ChooseTextTable(kLanguageJapanese);
  const std::wstring title = LookupText(kTextWiFiSettings);
  const std::wstring save = LookupText(kTextSave);
  const std::wstring ssidLabel = LookupText(kTextSsid);
  g_texts = previous;
  // Runs with the earlier table back in force: if both tables gave the same title, the checks
  // below couldn't tell the languages apart. A failure here returns with g_texts already restored.
  ASSERT_NE(title, LookupText(kTextWiFiSettings));
  ChooseTextTable(kLanguageJapanese);
  // kNameEmpty is an English text from this test, so the message must stay English while the
  // labels come from the Japanese table. An ASSERT inside RunCase returns here, so the restore
  // below still happens.
  RunCase(
      {"Japanese", kStandalone, {Type(IDC_WIFI_SSID, L""), Click(IDC_WIFI_SAVE)}, {kNameEmpty}, 0, [&](WindowHandle w) {
         EXPECT_EQ(ui::Title(w), title);
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SAVE), save);
         EXPECT_EQ(ui::Text(w, IDC_WIFI_SSID_LABEL), ssidLabel);
       }});
  g_texts = previous;
}

// Not part of the suite: tests/e2e/wifi_screenshots_wine.sh runs it under Wine so that a screenshot
// can be taken, since the main window keeps the dialog's button hidden. Shows a Client record
// for QRV_WIFI_SHOW_MS milliseconds (default 10000) in the process's own language, then cancels.
TEST(WiFiSettingsDialogScreen, DISABLED_StaysOpenForAScreenshot) {
  qrv::test::TempCard card;
  card.Write(kSettings, FileImage(Loaded(Client)));
  card.Write("wifi/mac.txt", "00:11:22:33:44:55\r\n");
  const char* shown = std::getenv("QRV_WIFI_SHOW_MS");
  // atoi gives 0 for text that isn't a number, and the dialog is then cancelled at once.
  const int ms = shown != nullptr ? std::atoi(shown) : 10000;
  DialogRun run("12345");
  ASSERT_NE(run.window(), nullptr);
  EXPECT_EQ(ui::Title(run.window()), LookupText(kTextWiFiSettings));
  EXPECT_EQ(ui::Text(run.window(), IDC_WIFI_SSID), L"Office");
  // Only the test's thread sleeps; the dialog's own thread goes on serving the window, so it can
  // paint itself for the picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ui::PressEscape(run.window());
  EXPECT_EQ(run.Result(), qrv::kIdCancel);
}

}  // namespace

}  // namespace qrv::test
