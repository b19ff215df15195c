// wifi/wifisettings.dat (and wifi/mac.txt) as the card holds them, loaded as the dialog does.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "wifi/wifi_settings.h"

using namespace qrv;

namespace {

constexpr WiFiText kFields[] = {WiFiText::StandaloneSsid, WiFiText::StandalonePassword, WiFiText::ClientSsid,
                                WiFiText::ClientPassword};

// The checksum rule restated from the file's layout: djb2 of 280 bytes, little-endian after them.
bool ChecksumHolds(const uint8_t* data, size_t size) {
  if (size < kWiFiFileBytes) return false;
  uint32_t h = 5381;
  for (size_t i = 0; i < kWiFiRecordBytes; ++i) h = h * 33 + data[i];
  const uint32_t stored = data[280] | data[281] << 8 | data[282] << 16 | static_cast<uint32_t>(data[283]) << 24;
  return h == stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrv::fuzz::EnterScratchCard();
  qrv::fuzz::WriteCardFile("wifi/wifisettings.dat", data, size);

  WiFiSettingsRecord loaded;
  std::memset(loaded.bytes, 0xA5, sizeof loaded.bytes);
  const int result = LoadWiFiSettings(loaded);
  FUZZ_CHECK((result == 0) == ChecksumHolds(data, size));
  if (result == 0) FUZZ_CHECK(std::memcmp(loaded.bytes, data, kWiFiRecordBytes) == 0);

  // The serial the defaults are built from comes from the input too; it may hold anything.
  const std::string serial(reinterpret_cast<const char*>(data), std::min<size_t>(size, 40));
  WiFiSettingsRecord record;
  std::memset(record.bytes, 0x5A, sizeof record.bytes);
  LoadWiFiSettingsForDialog(record, serial);
  FUZZ_CHECK(WiFiRecordIsShowable(record));
  for (WiFiText field : kFields) {
    const std::wstring text = record.GetText(field);
    FUZZ_CHECK(text.size() <= kWiFiTextBytes);
    FUZZ_CHECK(text.find_first_of(L"\r\n") == std::wstring::npos);
    // What the dialog shows goes back unchanged when the user only presses OK.
    WiFiSettingsRecord copy = record;
    copy.SetText(field, text);
    FUZZ_CHECK(copy.GetText(field) == text);
  }

  // Saving and loading again gives the same record.
  if (SaveWiFiSettings(record)) {
    WiFiSettingsRecord again;
    FUZZ_CHECK(LoadWiFiSettings(again) == 0);
    FUZZ_CHECK(std::memcmp(again.bytes, record.bytes, kWiFiRecordBytes) == 0);
  }

  qrv::fuzz::WriteCardFile("wifi/mac.txt", data, size);
  const std::wstring mac = ReadDeviceMacText();
  FUZZ_CHECK(mac.size() <= 19);
  FUZZ_CHECK(mac.empty() || (mac.back() != L'\n' && mac.back() != L'\r'));
  return 0;
}
