// The dialog that edits the device's Wi-Fi settings file on the card.
#pragma once
#include <string>
#include "platform/dialog_framework.h"
#include "wifi/wifi_settings.h"

class CWiFiSettingsDlg : public qrv::CDialog {
 public:
  // `serial`: 8-bit text, at most 20 characters, used only for the defaults.
  explicit CWiFiSettingsDlg(const std::string& serial);
  ~CWiFiSettingsDlg() override;
  const WiFiSettingsRecord& Record() const { return record_; }

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(qrv::CDataExchange* dx) override;
  bool OnCommand(int id) override;
  void OnOK() override;

 private:
  WiFiSettingsRecord record_{};
  std::string serial_;
  int modeSelection_ = 0;
  int securitySelection_ = 0;
  int ipModeSelection_ = 0;
  wchar_t passwordChar_ = 0;
  qrv::CEdit ssidEdit_;
  qrv::CEdit passwordEdit_;
  qrv::CEdit ipEdit_;
  // Handlers and helpers are the implementation's own.
  friend struct WiFiDialogAccess;
};
