// The device's Wi-Fi settings file, wifi/wifisettings.dat: a 280-byte record and its checksum.
#pragma once
#include <cstdint>
#include <string>

enum WiFiMode : int32_t { Standalone = 0, Client = 1 };
enum WiFiSecurity : int32_t { Open = 0, Wpa = 1, Wpa2 = 2 };
enum WiFiIpMode : int32_t { Dhcp = 0, Manual = 1 };

// Kept as raw bytes so the layout is the file's on every build (integers little-endian).
struct WiFiSettingsRecord {
  unsigned char bytes[280];
};
static_assert(sizeof(WiFiSettingsRecord) == 280);
