// The dialog that edits the device's Wi-Fi settings file on the card.
#pragma once
#include <cstdint>
#include <string>
#include "platform/dialog_framework.h"
#include "wifi/wifi_settings.h"

namespace qrv {

// Reads "a.b.c.d" as a formatted scan of "%d.%d.%d.%d" does (white space before each number,
// a sign, anything after the fourth number ignored) into a.b.c.d with a in the top byte.
// False for empty text, fewer than four numbers, or a number outside 0-255.
bool ParseIpAddressText(const std::wstring& text, uint32_t* address);

class CWiFiSettingsDlg : public CDialog {
 public:
  // `serial`: 8-bit text, at most 20 characters, used only for the defaults.
  explicit CWiFiSettingsDlg(const std::string& serial);
  ~CWiFiSettingsDlg() override;
  const WiFiSettingsRecord& Record() const { return record_; }

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  bool OnCommand(int id) override;
  // Save: the checks in order, the write, and the platform's OK after a successful write.
  void OnOK() override;

 private:
  void ShowRecord(bool withTexts);
  void ApplySecurityView(int32_t security);
  void ApplyIpModeView();
  void SwitchMode(WiFiMode target);
  void SetSecurity(int32_t security);
  void SetIpMode(int32_t ipMode);
  void ShowPassword();
  void ResetToDefaults();
  void Enable(int id, bool enabled) const;

  WiFiSettingsRecord record_{};
  std::string serial_;
  int modeSelection_ = 0;
  int securitySelection_ = 0;
  int ipModeSelection_ = 0;
  wchar_t passwordChar_ = 0;
  CEdit ssidEdit_;
  CEdit passwordEdit_;
  CEdit ipEdit_;
};

}  // namespace qrv
