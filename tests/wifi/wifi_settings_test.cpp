/*
 * Checks the settings record, the file it is kept in and the readers around them, without opening
 * a dialog. The file tests build a record, put it on a fresh card through FileImage or
 * SaveWiFiSettings and compare bytes, return values or texts. FileImage computes the checksum
 * itself, so an error in the tested code can't confirm itself. The wifi folder has to be made
 * before a save.
 */
#include "wifi/wifi_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/temp_card.h"
#include "wifi/wifi_settings_dlg.h"

namespace qrv::test {

namespace {

const char kSettings[] = "wifi/wifisettings.dat";

// Clears the bytes itself, so the tests don't depend on what a new record holds.
WiFiSettingsRecord ZeroRecord() {
  WiFiSettingsRecord record;
  std::memset(record.bytes, 0, sizeof record.bytes);
  return record;
}

// The 284 bytes of a valid file for `record`, with the checksum computed here, independently.
std::string FileImage(const WiFiSettingsRecord& record) {
  // Starts at 5381 and takes h * 33 + b for each byte, wrapping at 32 bits: a first byte of 1
  // gives 5381 * 33 + 1 = 177574. The bytes must be read as unsigned, or values from 0x80 up would
  // give another sum.
  uint32_t h = 5381;
  for (unsigned char b : record.bytes) h = h * 33u + b;
  std::string image(reinterpret_cast<const char*>(record.bytes), kWiFiRecordBytes);
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  return image;
}

std::string Bytes(const std::string& image, size_t offset, size_t count) { return image.substr(offset, count); }

// Gives two digits per byte with a space between pairs, so a failed comparison can be read. The
// loop variable is unsigned because a negative char would index digits out of range.
std::string Hex(const std::string& bytes) {
  std::string out;
  const char* digits = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

TEST(WiFiSettingsFile, ChecksumOfZeroRecordIsStoredLittleEndianAfterTheRecord) {
  TempCard card;
  std::filesystem::create_directory("wifi");
  const WiFiSettingsRecord record = ZeroRecord();
  // A fixed number for 280 zero bytes pins the algorithm itself, apart from the copy in FileImage.
  EXPECT_EQ(WiFiSettingsChecksum(record.bytes), 0x6B3F5405u);
  ASSERT_TRUE(SaveWiFiSettings(record));
  const std::string file = card.Read(kSettings);
  ASSERT_EQ(file.size(), kWiFiFileBytes);
  EXPECT_EQ(Hex(Bytes(file, 280, 4)), "05 54 3F 6B");
  EXPECT_EQ(file.substr(0, 280), std::string(280, '\0'));
}

TEST(WiFiSettingsFile, FieldsLandAtTheirOffsetsLittleEndian) {
  struct Case {
    const char* name;
    std::function<void(WiFiSettingsRecord&)> set;
    size_t offset;
    const char* bytes;
  };
  const Case cases[] = {
      {"mode Client", [](WiFiSettingsRecord& r) { r.set_mode(Client); }, 0, "01 00 00 00"},
      {"standalone security", [](WiFiSettingsRecord& r) { r.set_standaloneSecurity(Wpa2); }, 132, "02 00 00 00"},
      {"client security", [](WiFiSettingsRecord& r) { r.set_clientSecurity(Wpa); }, 264, "01 00 00 00"},
      {"client IP mode", [](WiFiSettingsRecord& r) { r.set_clientIpMode(Manual); }, 268, "01 00 00 00"},
      {"192.168.1.10", [](WiFiSettingsRecord& r) { r.set_clientIpAddress(0xC0A8010Au); }, 272, "0A 01 A8 C0"},
      {"standalone SSID", [](WiFiSettingsRecord& r) { r.SetText(WiFiText::StandaloneSsid, L"ab"); }, 4, "61 62 00"},
      {"standalone password", [](WiFiSettingsRecord& r) { r.SetText(WiFiText::StandalonePassword, L"p"); }, 68,
       "70 00"},
      {"client SSID", [](WiFiSettingsRecord& r) { r.SetText(WiFiText::ClientSsid, L"\u00e9"); }, 136, "E9 00"},
      {"client password", [](WiFiSettingsRecord& r) { r.SetText(WiFiText::ClientPassword, L"q"); }, 200, "71 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    std::filesystem::create_directory("wifi");
    WiFiSettingsRecord record = ZeroRecord();
    // With 0x55 everywhere, zero bytes that a setter has to write are visible, which a zeroed
    // record would hide. It also shows that SaveWiFiSettings writes out-of-range values without
    // refusing them.
    std::memset(record.bytes, 0x55, sizeof record.bytes);
    c.set(record);
    ASSERT_TRUE(SaveWiFiSettings(record));
    const std::string file = card.Read(kSettings);
    const std::string expected = c.bytes;
    // Each byte takes two digits and a space, except the last without one: 0A 01 A8 C0 has 11
    // characters and (11 + 1) / 3 = 4.
    const size_t count = (expected.size() + 1) / 3;
    EXPECT_EQ(Hex(Bytes(file, c.offset, count)), expected);
    // Nothing else moved.
    std::string others = file.substr(0, 280);
    others.erase(c.offset, count);
    EXPECT_EQ(others, std::string(280 - count, '\x55'));
  }
}

TEST(WiFiSettingsFile, IpAddressTextPacksFirstOctetHigh) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint32_t value;
  };
  // Each number may have white space or a plus sign before it, but a space before a dot fails.
  // Text after the fourth number is ignored. A missing number, a negative one, one above 255 or
  // one too long for an integer is refused.
  const Case cases[] = {
      {L"192.168.1.10", true, 0xC0A8010Au},
      {L"10.0.0.5", true, 0x0A000005u},
      {L"1.2.3.4abc", true, 0x01020304u},
      {L" 1. 2.\t3. +4", true, 0x01020304u},
      {L"0.0.0.0", true, 0u},
      {L"255.255.255.255", true, 0xFFFFFFFFu},
      {L"", false, 0},
      {L"192.168.1", false, 0},
      {L"192.168.1.", false, 0},
      {L"1 .2.3.4", false, 0},
      {L"a.b.c.d", false, 0},
      {L"256.1.1.1", false, 0},
      {L"1.2.3.-1", false, 0},
      {L"1.2.3.99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qrv::WideToUtf8(c.text));
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(ParseIpAddressText(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(WiFiSettingsFile, LoadResultsFollowTheFileLength) {
  WiFiSettingsRecord valid = ZeroRecord();
  valid.set_mode(Client);
  valid.SetText(WiFiText::ClientSsid, L"Office");
  const std::string image = FileImage(valid);
  std::string changed = image;
  // Flips one bit inside the record and leaves the old checksum. The multiplier 33 is odd, so a
  // change in a single byte can't cancel out in the sum.
  changed[100] ^= 0x01;
  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
    int result;
  };
  // Below 280 bytes the record is incomplete, -2; from 280 to 283 the checksum is, -3. From 284 on
  // only the first 284 count, so 16 extra bytes do no harm, and a wrong sum gives -4.
  const Case cases[] = {
      {"missing", false, "", -1},
      {"empty", true, "", -2},
      {"279 bytes", true, image.substr(0, 279), -2},
      {"280 bytes", true, image.substr(0, 280), -3},
      {"283 bytes", true, image.substr(0, 283), -3},
      {"284 bytes", true, image, 0},
      {"300 bytes", true, image + std::string(16, 'x'), 0},
      {"byte 100 changed", true, changed, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    std::filesystem::create_directory("wifi");
    if (c.exists) card.Write(kSettings, c.bytes);
    WiFiSettingsRecord record = ZeroRecord();
    EXPECT_EQ(LoadWiFiSettings(record), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::memcmp(record.bytes, valid.bytes, kWiFiRecordBytes), 0);
    }
  }
}

TEST(WiFiSettingsFile, DialogLoadFallsBackToDefaultsAndTrims) {
  WiFiSettingsRecord clientWpa2 = ZeroRecord();
  clientWpa2.set_mode(Client);
  // 3 is allowed in the mode in force, whereas the 4 in badSecurity below is not.
  clientWpa2.set_clientSecurity(3);
  clientWpa2.set_clientIpMode(Manual);
  clientWpa2.SetText(WiFiText::ClientSsid, L"Office\r\n");
  // The cut comes at the first line end, so B and C are lost as well and A is shown.
  clientWpa2.SetText(WiFiText::ClientPassword, L"A\nB\rC");
  WiFiSettingsRecord standaloneOddClient = ZeroRecord();
  standaloneOddClient.set_clientSecurity(9);  // not the mode in force: still shown
  standaloneOddClient.SetText(WiFiText::StandaloneSsid, L"Lab");
  auto withMode = [](int32_t mode) {
    WiFiSettingsRecord r = ZeroRecord();
    r.set_mode(mode);
    // A name other than the default, so a record that was wrongly accepted would show as Odd.
    r.SetText(WiFiText::StandaloneSsid, L"Odd");
    return r;
  };
  WiFiSettingsRecord badSecurity = withMode(Standalone);
  badSecurity.set_standaloneSecurity(4);
  WiFiSettingsRecord badIpMode = withMode(Client);
  badIpMode.set_clientIpMode(2);
  const std::string good = FileImage(clientWpa2);
  std::string damaged = good;
  damaged[100] ^= 0x20;

  struct Case {
    const char* name;
    bool exists;
    std::string bytes;
    bool defaults;
    const wchar_t* ssid;      // of the mode in force
    const wchar_t* password;  // of the mode in force
  };
  const Case cases[] = {
      {"missing", false, "", true, L"QRV-X-42", L""},
      {"283 bytes", true, good.substr(0, 283), true, L"QRV-X-42", L""},
      {"damaged", true, damaged, true, L"QRV-X-42", L""},
      {"mode 2", true, FileImage(withMode(2)), true, L"QRV-X-42", L""},
      {"mode -1", true, FileImage(withMode(-1)), true, L"QRV-X-42", L""},
      {"security 4", true, FileImage(badSecurity), true, L"QRV-X-42", L""},
      {"IP mode 2", true, FileImage(badIpMode), true, L"QRV-X-42", L""},
      {"valid, trimmed", true, good, false, L"Office", L"A"},
      {"300 bytes", true, good + std::string(16, '\xff'), false, L"Office", L"A"},
      {"other mode's odd security", true, FileImage(standaloneOddClient), false, L"Lab", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    std::filesystem::create_directory("wifi");
    if (c.exists) card.Write(kSettings, c.bytes);
    WiFiSettingsRecord record;
    // No 0x77 may survive in the default cases, which compare the full record.
    std::memset(record.bytes, 0x77, sizeof record.bytes);
    LoadWiFiSettingsForDialog(record, "42");
    const bool client = record.mode() == Client;
    EXPECT_EQ(record.GetText(client ? WiFiText::ClientSsid : WiFiText::StandaloneSsid), c.ssid);
    EXPECT_EQ(record.GetText(client ? WiFiText::ClientPassword : WiFiText::StandalonePassword), c.password);
    if (c.defaults) {
      WiFiSettingsRecord expected = ZeroRecord();
      // The name starts at byte 4, behind the mode, and the zeros after it end it. Zero already
      // stands for Standalone and Open in the other fields.
      std::memcpy(expected.bytes + 4, "QRV-X-42", 8);
      EXPECT_EQ(std::memcmp(record.bytes, expected.bytes, kWiFiRecordBytes), 0);
    }
  }
}

TEST(WiFiSettingsFile, TextFieldsStoreOneBytePerCharacterWithinSixtyFourBytes) {
  const std::wstring name64(64, L'N');
  const std::wstring name70 = std::wstring(64, L'M') + L"OVERFL";
  struct Case {
    const char* name;
    std::wstring value;
    std::string field;      // the 64 stored bytes
    std::wstring readBack;  // what GetText gives
  };
  const std::string older(64, 'o');
  // For XY the stored bytes are X, Y, 0 and 61 times o, 64 together. In the Latin-1 row the euro
  // sign gives one '?' and U+1F600 two, as it takes two 16-bit units.
  const Case cases[] = {
      {"short value keeps older tail", L"XY", "XY" + std::string(1, '\0') + older.substr(3), L"XY"},
      {"64 characters, no terminator", name64, std::string(64, 'N'), name64},
      {"70 characters cut to 64", name70, std::string(64, 'M'), std::wstring(64, L'M')},
      {"63 characters and terminator", std::wstring(63, L'a'), std::string(63, 'a') + std::string(1, '\0'),
       std::wstring(63, L'a')},
      {"Latin-1 kept, wider characters become '?'", L"\u00fc\u20ac\U0001F600z", "\xfc???z" + std::string(1, '\0'),
       L"\u00fc???z"},
      {"empty", L"", std::string(1, '\0') + older.substr(1), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiFiSettingsRecord record = ZeroRecord();
    std::memset(record.bytes + kWiFiClientPasswordOffset, 'o', kWiFiTextBytes);
    record.SetText(WiFiText::ClientPassword, c.value);
    // Reads only as many bytes as the row lists, so the Latin-1 row checks the first 6 and leaves
    // the tail open.
    const std::string stored(reinterpret_cast<const char*>(record.bytes + kWiFiClientPasswordOffset), c.field.size());
    EXPECT_EQ(Hex(stored), Hex(c.field));
    EXPECT_EQ(record.GetText(WiFiText::ClientPassword), c.readBack);
    // The neighbouring fields are untouched.
    EXPECT_EQ(record.clientSecurity(), 0);
    EXPECT_EQ(record.bytes[kWiFiClientPasswordOffset - 1], 0);
  }
}

// The serial is cut to its first 20 characters, so the 24-character one ends in its second 0, and
// an empty one leaves the bare prefix.
TEST(WiFiSettingsFile, DefaultsCarryTheSerialNumber) {
  struct Case {
    std::string serial;
    const wchar_t* ssid;
  };
  const Case cases[] = {
      {"42", L"QRV-X-42"},
      {"", L"QRV-X-"},
      {"12345678901234567890", L"QRV-X-12345678901234567890"},
      {"123456789012345678901234", L"QRV-X-12345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    WiFiSettingsRecord record;
    std::memset(record.bytes, 0xAB, sizeof record.bytes);
    ResetWiFiSettings(record, c.serial);
    EXPECT_EQ(record.GetText(WiFiText::StandaloneSsid), c.ssid);
    WiFiSettingsRecord expected = ZeroRecord();
    const std::string ssid = qrv::WideToUtf8(c.ssid);
    std::memcpy(expected.bytes + 4, ssid.data(), ssid.size());
    EXPECT_EQ(std::memcmp(record.bytes, expected.bytes, kWiFiRecordBytes), 0);
  }
}

TEST(WiFiSettingsFile, SaveWritesExactly284BytesAndLeavesNoTemporaryFile) {
  TempCard card;
  std::filesystem::create_directory("wifi");
  WiFiSettingsRecord record = ZeroRecord();
  record.SetText(WiFiText::StandaloneSsid, L"Lab");
  // Starts from a 300-byte file, so a save that only overwrote the beginning would leave the extra
  // x bytes behind.
  card.Write(kSettings, FileImage(record) + std::string(16, 'x'));
  record.SetText(WiFiText::StandaloneSsid, L"Shop");
  ASSERT_TRUE(SaveWiFiSettings(record));
  EXPECT_EQ(card.Read(kSettings), FileImage(record));
  std::vector<std::string> names;
  // Listing the folder finds a leftover temporary file whatever its name is.
  for (const auto& entry : std::filesystem::directory_iterator("wifi"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"wifisettings.dat"});
}

// SaveWiFiSettings relies on the folder being there already; it reports the failure and doesn't
// create the folder itself.
TEST(WiFiSettingsFile, SaveWithoutWifiFolderFailsAndCreatesNothing) {
  TempCard card;
  EXPECT_FALSE(SaveWiFiSettings(ZeroRecord()));
  EXPECT_FALSE(card.Exists("wifi"));
}

// The text ends at the first line end or after 19 characters, whichever comes first: a usual
// address has 17, while the long line stops at the i. An empty and a missing file both give an
// empty text, so a caller can't tell them apart.
TEST(WiFiSettingsFile, MacTextIsTheFirstLineCutTo19Characters) {
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"usual", true, "00:11:22:33:44:55\r\nsecond line\r\n", L"00:11:22:33:44:55"},
      {"no line end", true, "00:11:22:33:44:55", L"00:11:22:33:44:55"},
      {"long line", true, "0123456789abcdefghijKLMNOP\n", L"0123456789abcdefghi"},
      {"empty", true, "", L""},
      {"missing", false, "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    std::filesystem::create_directory("wifi");
    if (c.exists) card.Write("wifi/mac.txt", c.content);
    EXPECT_EQ(ReadDeviceMacText(), c.text);
  }
}

}  // namespace

}  // namespace qrv::test
