#include "wifi/wifi_settings_dlg.h"

#include "resources/resource.h"

CWiFiSettingsDlg::CWiFiSettingsDlg(const std::string& serial) : qrv::CDialog(IDD_WIFI), serial_(serial) {}

CWiFiSettingsDlg::~CWiFiSettingsDlg() = default;

bool CWiFiSettingsDlg::OnInitDialog() { return qrv::CDialog::OnInitDialog(); }

void CWiFiSettingsDlg::DoDataExchange(qrv::CDataExchange*) {}

bool CWiFiSettingsDlg::OnCommand(int) { return false; }

void CWiFiSettingsDlg::OnOK() { qrv::CDialog::OnOK(); }
