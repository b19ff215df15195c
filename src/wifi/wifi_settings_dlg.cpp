/*
 * Lets the user edit the Wi-Fi settings, with one in-memory record as the working copy for both
 * modes. Opening loads the record and shows the fields of the mode in force; a click on a mode,
 * security or IP choice changes the record and redraws the view from it. Name and password stay in
 * the edit controls until the mode is switched or the dialog is confirmed. The settings file is
 * written on confirmation, once the input has passed its checks.
 */
#include "wifi/wifi_settings_dlg.h"

#include <cwctype>

#include "core/texts.h"
#include "platform/text.h"
#include "resources/resource.h"

namespace qrv {

namespace {

// The row with id 0 closes the table; new rows go before it.
const ControlText kWiFiControlTexts[] = {
    {IDC_WIFI_SAVE, kTextSave},
    {IDC_WIFI_CANCEL, kTextCancel},
    {IDC_WIFI_MODE_GROUP, kTextOperationMode},
    {IDC_WIFI_STANDALONE, kTextStandalone},
    {IDC_WIFI_CLIENT, kTextClient},
    {IDC_WIFI_SECURITY_GROUP, kTextSecurity},
    {IDC_WIFI_OPEN, kTextOpen},
    {IDC_WIFI_WPA, kTextWpa},
    {IDC_WIFI_WPA2, kTextWpa2},
    {IDC_WIFI_SSID_LABEL, kTextSsid},
    {IDC_WIFI_PASSWORD_LABEL, kTextPassword},
    {IDC_WIFI_IP_GROUP, kTextIpAddress},
    {IDC_WIFI_DHCP, kTextAutomaticDhcp},
    {IDC_WIFI_MANUAL, kTextManual},
    {IDC_WIFI_RESET, kTextResetToDefaults},
    {IDC_WIFI_SHOW_PASSWORD, kTextShowPassword},
    {IDC_WIFI_MAC_LABEL, kTextMacAddress},
    {0, kTextNone},
};

void ShowMessage(TextId id) { AfxMessageBox(LookupText(id), kMbOk); }

// This and the two helpers below pick the field that belongs to a mode; a value other than Client
// selects the Standalone one.
WiFiText SsidField(int32_t mode) { return mode == Client ? WiFiText::ClientSsid : WiFiText::StandaloneSsid; }

WiFiText PasswordField(int32_t mode) {
  return mode == Client ? WiFiText::ClientPassword : WiFiText::StandalonePassword;
}

size_t SecurityOffset(int32_t mode) {
  return mode == Client ? kWiFiClientSecurityOffset : kWiFiStandaloneSecurityOffset;
}

// One "%d" of a formatted scan: white space, a sign, at least one digit. Saturates instead of
// overflowing so that a huge number is merely out of range.
bool ScanNumber(const std::wstring& text, size_t* pos, long long* value) {
  size_t i = *pos;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  const size_t digitsStart = i;
  long long number = 0;
  while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
    // The last number that may still grow is 99999999999, so the result stays below 10^12 and
    // fits. Further digits are consumed but not added.
    if (number < 100000000000LL) number = number * 10 + (text[i] - L'0');
    ++i;
  }
  // Without a digit the caller's position and value stay as they were.
  if (i == digitsStart) return false;
  *pos = i;
  *value = negative ? -number : number;
  return true;
}

}  // namespace

// Packs four decimal parts with the first in the highest byte, the order ApplyIpModeView unpacks.
// The caller's address is written only on success.
bool ParseIpAddressText(const std::wstring& text, uint32_t* address) {
  if (text.empty()) return false;
  uint32_t packed = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != L'.') return false;
      ++pos;
    }
    long long number = 0;
    if (!ScanNumber(text, &pos, &number)) return false;
    if (number < 0 || number > 255) return false;
    packed = packed * 256 + static_cast<uint32_t>(number);
  }
  *address = packed;
  return true;
}

CWiFiSettingsDlg::CWiFiSettingsDlg(const std::string& serial)
    : CDialog(IDD_WIFI), serial_(serial.substr(0, kWiFiSerialChars)) {}

CWiFiSettingsDlg::~CWiFiSettingsDlg() = default;

bool CWiFiSettingsDlg::OnInitDialog() {
  // The base call comes first: the edit members used below are bound to their controls through
  // DoDataExchange.
  CDialog::OnInitDialog();
  ws::SetTitle(GetSafeHwnd(), LookupText(kTextWiFiSettings));
  SetControlTexts(GetSafeHwnd(), kWiFiControlTexts);
  LoadWiFiSettingsForDialog(record_, serial_);
  const std::wstring mac = ReadDeviceMacText();
  if (!mac.empty()) ws::SetItemText(GetSafeHwnd(), IDC_WIFI_MAC, mac);
  ShowRecord(true);
  // Kept so that ShowPassword can put the masking character back.
  passwordChar_ = passwordEdit_.GetPasswordChar();
  return true;
}

void CWiFiSettingsDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, IDC_WIFI_SSID, ssidEdit_);
  DDX_Control(dx, IDC_WIFI_PASSWORD, passwordEdit_);
  DDX_Control(dx, IDC_WIFI_IP, ipEdit_);
  // In the three groups a button's position equals the enum value it stands for, which lets
  // selections and record values be exchanged without a table. Reordering a list would change what
  // is saved.
  DDX_Radio(dx, {IDC_WIFI_STANDALONE, IDC_WIFI_CLIENT}, modeSelection_);
  DDX_Radio(dx, {IDC_WIFI_OPEN, IDC_WIFI_WPA, IDC_WIFI_WPA2}, securitySelection_);
  DDX_Radio(dx, {IDC_WIFI_DHCP, IDC_WIFI_MANUAL}, ipModeSelection_);
}

bool CWiFiSettingsDlg::OnCommand(int id) {
  switch (id) {
    case IDC_WIFI_STANDALONE:
      SwitchMode(Standalone);
      return true;
    case IDC_WIFI_CLIENT:
      SwitchMode(Client);
      return true;
    case IDC_WIFI_OPEN:
      SetSecurity(Open);
      return true;
    case IDC_WIFI_WPA:
      SetSecurity(Wpa);
      return true;
    case IDC_WIFI_WPA2:
      SetSecurity(Wpa2);
      return true;
    case IDC_WIFI_DHCP:
      SetIpMode(Dhcp);
      return true;
    case IDC_WIFI_MANUAL:
      SetIpMode(Manual);
      return true;
    case IDC_WIFI_SHOW_PASSWORD:
      ShowPassword();
      return true;
    case IDC_WIFI_RESET:
      ResetToDefaults();
      return true;
    default:
      // False marks the command as not handled here; Save and Cancel take this way too.
      return false;
  }
}

void CWiFiSettingsDlg::Enable(int id, bool enabled) const { ws::EnableItem(GetSafeHwnd(), id, enabled); }

// Redraws the view from the record. Without texts the name and password edits are left alone, so a
// security or IP mode click does not discard what is being typed there.
void CWiFiSettingsDlg::ShowRecord(bool withTexts) {
  const int32_t mode = record_.mode();
  if (mode != Standalone && mode != Client) return;
  const bool client = mode == Client;
  modeSelection_ = client ? 1 : 0;
  Enable(IDC_WIFI_IP, client);
  Enable(IDC_WIFI_DHCP, client);
  Enable(IDC_WIFI_MANUAL, client);
  ApplySecurityView(record_.GetI32(SecurityOffset(mode)));
  // Must follow the enabling above, because under DHCP it disables the address edit again.
  if (client) ApplyIpModeView();
  if (withTexts) {
    ssidEdit_.SetWindowText(record_.GetText(SsidField(mode)));
    passwordEdit_.SetWindowText(record_.GetText(PasswordField(mode)));
  }
  // Comes last: it carries the selections set above to the radio buttons.
  UpdateData(false);
}

void CWiFiSettingsDlg::ApplySecurityView(int32_t security) {
  if (security < Open || security > 3) return;
  // A stored 3 is shown as WPA2, and OnOK then saves it as 2.
  securitySelection_ = security > Wpa2 ? Wpa2 : security;
  const bool withPassword = security != Open;
  Enable(IDC_WIFI_PASSWORD, withPassword);
  Enable(IDC_WIFI_SHOW_PASSWORD, withPassword);
}

void CWiFiSettingsDlg::ApplyIpModeView() {
  const int32_t ipMode = record_.clientIpMode();
  if (ipMode == Dhcp) {
    ipModeSelection_ = 0;
    Enable(IDC_WIFI_IP, false);
    return;
  }
  if (ipMode != Manual) return;
  ipModeSelection_ = 1;
  Enable(IDC_WIFI_IP, true);
  const uint32_t a = record_.clientIpAddress();
  ipEdit_.SetWindowText(FormatText(L"%d.%d.%d.%d", static_cast<int>((a >> 24) & 0xFF),
                                   static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
                                   static_cast<int>(a & 0xFF)));
}

void CWiFiSettingsDlg::SwitchMode(WiFiMode target) {
  UpdateData(true);
  const int32_t leaving = record_.mode();
  if (leaving != target && (leaving == Standalone || leaving == Client)) {
    // Keep what was typed for the mode being left.
    const std::wstring name = ssidEdit_.GetWindowText();
    // An emptied name is not stored, so the mode keeps its earlier one.
    if (!name.empty()) record_.SetText(SsidField(leaving), name);
    // With Open security the password edit is disabled, and the stored password is kept.
    if (record_.GetI32(SecurityOffset(leaving)) != Open) {
      record_.SetText(PasswordField(leaving), passwordEdit_.GetWindowText());
    }
  }
  // Set before the redraw, which takes the mode, and with it the fields to show, from the record.
  record_.set_mode(target);
  ShowRecord(true);
}

void CWiFiSettingsDlg::SetSecurity(int32_t security) {
  UpdateData(true);
  record_.SetI32(SecurityOffset(record_.mode()), security);
  ShowRecord(false);
}

void CWiFiSettingsDlg::SetIpMode(int32_t ipMode) {
  UpdateData(true);
  record_.set_clientIpMode(ipMode);
  ShowRecord(false);
}

void CWiFiSettingsDlg::ShowPassword() {
  UpdateData(true);
  const bool plain = ws::GetCheck(GetSafeHwnd(), IDC_WIFI_SHOW_PASSWORD);
  // A character of 0 makes the edit show plain text. The redraw is needed because an edit control
  // does not repaint by itself when this character changes.
  passwordEdit_.SetPasswordChar(plain ? 0 : passwordChar_);
  ws::Redraw(GetSafeHwnd());
}

void CWiFiSettingsDlg::ResetToDefaults() {
  UpdateData(true);
  // Affects both modes, but only in memory; the file keeps its old settings until OnOK saves.
  ResetWiFiSettings(record_, serial_);
  ShowRecord(true);
}

// A failed check or save returns before the base call, so the dialog stays open with the input
// still in its controls.
void CWiFiSettingsDlg::OnOK() {
  UpdateData(true);
  const std::wstring name = ssidEdit_.GetWindowText();
  if (name.empty()) {
    ShowMessage(kTextWiFiNameEmpty);
    return;
  }
  const int32_t mode = record_.mode();
  record_.SetText(SsidField(mode), name);
  if (mode == Client) {
    uint32_t address = 0;
    // The text is parsed only for Manual; under DHCP the address stays 0 and is saved as such.
    if (record_.clientIpMode() == Manual && !ParseIpAddressText(ipEdit_.GetWindowText(), &address)) {
      ShowMessage(kTextWiFiInvalidIp);
      return;
    }
    record_.set_clientIpAddress(address);
    record_.set_clientIpMode(ipModeSelection_);
  }
  record_.SetI32(SecurityOffset(mode), securitySelection_);
  // For Open the password edit is not read, and the record's password is saved unchanged.
  if (securitySelection_ != Open) {
    const std::wstring password = passwordEdit_.GetWindowText();
    if (password.empty()) {
      ShowMessage(kTextWiFiPasswordEmpty);
      return;
    }
    record_.SetText(PasswordField(mode), password);
  }
  if (!SaveWiFiSettings(record_)) {
    ShowMessage(kTextWiFiSaveFailed);
    return;
  }
  CDialog::OnOK();
}

}  // namespace qrv
