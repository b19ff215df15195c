// A save that fails part-way, made real by a file-size limit: the card's settings survive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/file_size_limit_posix.h"
#include "support/temp_card.h"
#include "wifi/wifi_settings.h"

namespace qrv::test {

namespace {

TEST(WiFiSettingsFilePosix, SaveCutShortKeepsTheSettingsOnTheCard) {
  qrv::test::TempCard card;
  std::filesystem::create_directory("wifi");
  WiFiSettingsRecord old;
  ResetWiFiSettings(old, "7");
  ASSERT_TRUE(SaveWiFiSettings(old));
  const std::string before = card.Read("wifi/wifisettings.dat");
  ASSERT_EQ(before.size(), kWiFiFileBytes);

  WiFiSettingsRecord changed = old;
  changed.SetText(WiFiText::StandaloneSsid, L"NewName");
  {
    // The limit of 100 bytes is below the 284 of a whole file, so the write stops part-way. The
    // block lifts it again before the checks that follow.
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(SaveWiFiSettings(changed));
  }
  EXPECT_EQ(card.Read("wifi/wifisettings.dat"), before);
  // The unfinished data must not stay behind under the temporary name either.
  EXPECT_FALSE(card.Exists("wifi/wifisettings.tmp"));
  WiFiSettingsRecord loaded;
  EXPECT_EQ(LoadWiFiSettings(loaded), 0);
  // Still the name from ResetWiFiSettings with serial 7, not NewName, read from a file whose
  // checksum holds.
  EXPECT_EQ(loaded.GetText(WiFiText::StandaloneSsid), L"QRV-X-7");
}

}  // namespace

}  // namespace qrv::test
