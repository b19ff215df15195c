/*
 * Reads, checks and writes the Wi-Fi settings as a fixed byte image. Loading takes the record and
 * compares the checksum stored after it; the dialog's loader falls back to defaults when that or
 * the range checks fail, and cuts line ends last because doing so changes checksummed bytes.
 * Saving computes the checksum afresh and goes through a temporary file. The paths are relative,
 * so the current directory must be the one that holds the wifi folder.
 */
#include "wifi/wifi_settings.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/text.h"

namespace qrv {

namespace {

const wchar_t kSettingsPath[] = L"wifi/wifisettings.dat";
// Written beside the settings and moved over them once complete.
const wchar_t kSettingsTempPath[] = L"wifi/wifisettings.tmp";
const wchar_t kMacPath[] = L"wifi/mac.txt";
constexpr int kMacChars = 19;

using fs::FilePtr;

// Low byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void PutU32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t TakeU32(const unsigned char* at) {
  // Widened before shifting: a byte of 0x80 or more, promoted to a signed int, would reach the
  // sign bit when moved up by 24.
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

void CutAtLineEnd(unsigned char* field) {
  // A full field has no terminator, so the field size bounds the search.
  for (size_t i = 0; i < kWiFiTextBytes; ++i) {
    if (field[i] == 0) return;
    if (field[i] == '\r' || field[i] == '\n') {
      field[i] = 0;
      return;
    }
  }
}

bool KnownSecurity(int32_t security) { return security >= Open && security <= 3; }

}  // namespace

uint32_t WiFiSettingsRecord::GetU32(size_t offset) const { return TakeU32(bytes + offset); }

void WiFiSettingsRecord::SetU32(size_t offset, uint32_t value) { PutU32(bytes + offset, value); }

std::wstring WiFiSettingsRecord::GetText(WiFiText field) const {
  const unsigned char* at = bytes + static_cast<size_t>(field);
  size_t length = 0;
  while (length < kWiFiTextBytes && at[length] != 0) ++length;
  return Latin1ToWide(std::string_view(reinterpret_cast<const char*>(at), length));
}

void WiFiSettingsRecord::SetText(WiFiText field, const std::wstring& value) {
  unsigned char* at = bytes + static_cast<size_t>(field);
  std::string stored;
  for (wchar_t c : value) {
    const auto code = static_cast<unsigned long>(c);
    if (code <= 0xFF) {
      stored.push_back(static_cast<char>(code));
      continue;
    }
    // One '?' per UTF-16 unit, as the Windows edit control counts them, on both builds.
    stored.append(code >= 0x10000 ? 2 : 1, '?');
  }
  // A zero character would end the value early in the field; keep what comes before it.
  const size_t zero = stored.find('\0');
  if (zero != std::string::npos) stored.resize(zero);
  // A value of 63 bytes still leaves index 63 for the terminator; from 64 on there is none, and
  // GetText stops at the field's end instead.
  if (stored.size() >= kWiFiTextBytes) {
    std::memcpy(at, stored.data(), kWiFiTextBytes);
    return;
  }
  std::memcpy(at, stored.data(), stored.size());
  at[stored.size()] = 0;
}

uint32_t WiFiSettingsChecksum(const unsigned char* recordBytes) {
  // Unsigned arithmetic wraps at 32 bits, which is part of the result. A first byte of 1 turns
  // 5381 into 5381 * 33 + 1 = 177574.
  uint32_t h = 5381;
  for (size_t i = 0; i < kWiFiRecordBytes; ++i) h = h * 33 + recordBytes[i];
  return h;
}

// The record is filled before it is checked, so after -2, -3 or -4 it holds bytes that must not be
// used.
int LoadWiFiSettings(WiFiSettingsRecord& record) {
  FilePtr file = fs::OpenFile(kSettingsPath, "rb");
  if (!file) return -1;
  if (std::fread(record.bytes, 1, kWiFiRecordBytes, file.get()) != kWiFiRecordBytes) return -2;
  unsigned char stored[4];
  if (std::fread(stored, 1, sizeof stored, file.get()) != sizeof stored) return -3;
  if (TakeU32(stored) != WiFiSettingsChecksum(record.bytes)) return -4;
  return 0;
}

void TrimWiFiTextFields(WiFiSettingsRecord& record) {
  for (WiFiText field :
       {WiFiText::StandaloneSsid, WiFiText::StandalonePassword, WiFiText::ClientSsid, WiFiText::ClientPassword}) {
    CutAtLineEnd(record.bytes + static_cast<size_t>(field));
  }
}

void ResetWiFiSettings(WiFiSettingsRecord& record, const std::string& serial) {
  // Zeroing also clears the client fields, so Client mode starts out as Open and DHCP with an
  // empty name and password.
  std::memset(record.bytes, 0, sizeof record.bytes);
  record.set_mode(Standalone);
  record.set_standaloneSecurity(Open);
  std::string name = "QRV-X-";
  // The serial number is at most 20 bytes and ends at a zero byte, so the name always fits.
  const std::string_view serialText(serial.c_str());
  name += serialText.substr(0, kWiFiSerialChars);
  std::memcpy(record.bytes + kWiFiStandaloneSsidOffset, name.data(), name.size());
  record.bytes[kWiFiStandaloneSsidOffset + name.size()] = 0;
}

bool SaveWiFiSettings(const WiFiSettingsRecord& record) {
  unsigned char image[kWiFiFileBytes];
  std::memcpy(image, record.bytes, kWiFiRecordBytes);
  PutU32(image + kWiFiRecordBytes, WiFiSettingsChecksum(record.bytes));
  FilePtr file = fs::OpenFile(kSettingsTempPath, "wb");
  if (!file) return false;
  const bool written = std::fwrite(image, 1, sizeof image, file.get()) == sizeof image;
  // Called even after a short write, so that the file is closed before it is deleted.
  const bool committed = fs::CommitAndClose(std::move(file));
  if (!written || !committed) {
    fs::DeleteFileAt(kSettingsTempPath);
    return false;
  }
  if (!fs::ReplaceFile(kSettingsTempPath, kSettingsPath)) {
    fs::DeleteFileAt(kSettingsTempPath);
    return false;
  }
  return true;
}

std::wstring ReadDeviceMacText() {
  FilePtr file = fs::OpenFile(kMacPath, "r");
  if (!file) return std::wstring();
  char line[kMacChars + 1];
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return std::wstring();
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Latin1ToWide(text);
}

// Values of the mode not in force are not looked at: a Standalone record passes whatever its
// client fields hold.
bool WiFiRecordIsShowable(const WiFiSettingsRecord& record) {
  if (record.mode() == Standalone) return KnownSecurity(record.standaloneSecurity());
  if (record.mode() != Client) return false;
  if (!KnownSecurity(record.clientSecurity())) return false;
  return record.clientIpMode() == Dhcp || record.clientIpMode() == Manual;
}

void LoadWiFiSettingsForDialog(WiFiSettingsRecord& record, const std::string& serial) {
  const int result = LoadWiFiSettings(record);
  if (result == -1) {
    ResetWiFiSettings(record, serial);
    return;
  }
  // The result is tested first, so a partly read record is never judged by its fields.
  if (result != 0 || !WiFiRecordIsShowable(record)) ResetWiFiSettings(record, serial);
  TrimWiFiTextFields(record);
}

}  // namespace qrv
