// The device's Wi-Fi settings file, wifi/wifisettings.dat: a 280-byte record and its checksum.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv {

enum WiFiMode : int32_t { Standalone = 0, Client = 1 };
enum WiFiSecurity : int32_t { Open = 0, Wpa = 1, Wpa2 = 2 };
enum WiFiIpMode : int32_t { Dhcp = 0, Manual = 1 };

constexpr size_t kWiFiRecordBytes = 280;
constexpr size_t kWiFiFileBytes = 284;
constexpr size_t kWiFiTextBytes = 64;
constexpr size_t kWiFiSerialChars = 20;

// Byte offsets of the fields inside the record.
enum WiFiOffset : size_t {
  kWiFiModeOffset = 0,
  kWiFiStandaloneSsidOffset = 4,
  kWiFiStandalonePasswordOffset = 68,
  kWiFiStandaloneSecurityOffset = 132,
  kWiFiClientSsidOffset = 136,
  kWiFiClientPasswordOffset = 200,
  kWiFiClientSecurityOffset = 264,
  kWiFiClientIpModeOffset = 268,
  kWiFiClientIpAddressOffset = 272,
  kWiFiReservedOffset = 276,
};

// The four 64-byte text fields, named by their offsets.
enum class WiFiText : size_t {
  StandaloneSsid = kWiFiStandaloneSsidOffset,
  StandalonePassword = kWiFiStandalonePasswordOffset,
  ClientSsid = kWiFiClientSsidOffset,
  ClientPassword = kWiFiClientPasswordOffset,
};

// Kept as raw bytes so the layout is the file's on every build (integers little-endian).
struct WiFiSettingsRecord {
  unsigned char bytes[kWiFiRecordBytes];

  uint32_t GetU32(size_t offset) const;
  void SetU32(size_t offset, uint32_t value);
  int32_t GetI32(size_t offset) const { return static_cast<int32_t>(GetU32(offset)); }
  void SetI32(size_t offset, int32_t value) { SetU32(offset, static_cast<uint32_t>(value)); }

  int32_t mode() const { return GetI32(kWiFiModeOffset); }
  void set_mode(int32_t v) { SetI32(kWiFiModeOffset, v); }
  int32_t standaloneSecurity() const { return GetI32(kWiFiStandaloneSecurityOffset); }
  void set_standaloneSecurity(int32_t v) { SetI32(kWiFiStandaloneSecurityOffset, v); }
  int32_t clientSecurity() const { return GetI32(kWiFiClientSecurityOffset); }
  void set_clientSecurity(int32_t v) { SetI32(kWiFiClientSecurityOffset, v); }
  int32_t clientIpMode() const { return GetI32(kWiFiClientIpModeOffset); }
  void set_clientIpMode(int32_t v) { SetI32(kWiFiClientIpModeOffset, v); }
  uint32_t clientIpAddress() const { return GetU32(kWiFiClientIpAddressOffset); }
  void set_clientIpAddress(uint32_t v) { SetU32(kWiFiClientIpAddressOffset, v); }
  uint32_t reserved() const { return GetU32(kWiFiReservedOffset); }

  // The field's value: bytes up to its terminator, never past its 64th byte, one character each.
  std::wstring GetText(WiFiText field) const;
  // Up to 63 characters go in with a terminator and the rest of the field is left as it was;
  // longer values fill the field with their first 64 characters. Characters above U+00FF are
  // stored as '?', one byte each, so the value never leaves its field.
  void SetText(WiFiText field, const std::wstring& value);
};
static_assert(sizeof(WiFiSettingsRecord) == kWiFiRecordBytes);

// djb2 over the 280 record bytes.
uint32_t WiFiSettingsChecksum(const unsigned char* recordBytes);

// 0 valid; -1 cannot open; -2 short record; -3 no checksum; -4 checksum differs.
int LoadWiFiSettings(WiFiSettingsRecord& record);
// Cuts each text field at its first CR or LF.
void TrimWiFiTextFields(WiFiSettingsRecord& record);
// The defaults: Standalone, Open, network name "QRV-X-" followed by the serial number.
void ResetWiFiSettings(WiFiSettingsRecord& record, const std::string& serial);
// Writes the record and its checksum. The old file is replaced only once the new one is
// complete on the card, so a failed save leaves the settings that were there.
bool SaveWiFiSettings(const WiFiSettingsRecord& record);
// First line of wifi/mac.txt, at most 19 characters, without its line end; empty when none.
std::wstring ReadDeviceMacText();

// True when the mode, the security of the mode in force and (in Client mode) the IP mode hold
// values the dialog can show; a security of 3 counts as WPA2.
bool WiFiRecordIsShowable(const WiFiSettingsRecord& record);
// Loading as the dialog does it: defaults for a missing, short, damaged or unshowable file,
// then trimming of the text fields when the file existed.
void LoadWiFiSettingsForDialog(WiFiSettingsRecord& record, const std::string& serial);

}  // namespace qrv
