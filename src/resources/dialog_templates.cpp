/*
 * Holds the layouts of the two dialogs as constant tables and hands one out by its dialog number.
 * A table gives the dialog's own number and size, then one row per control with its number, kind,
 * position, size and style bits. Rows carry no captions, so visible texts have to be set by the
 * code that opens the dialog.
 */
#include "resources/dialog_templates.h"

#include "resources/resource.h"

namespace qrv {

namespace {
using K = ControlKind;

// Control numbers are unique only within one table: 1012 is the Wi-Fi button here but the
// open-network choice in kWifi, so a number means something only together with its dialog. The
// Exit row starts at 212 and is 81 wide, so it ends at 293 and leaves 7 units of the 300 free.
const DialogTemplate kMain = {
    IDD_MAIN, 300, 228, false,
    {
        {IDC_EXIT, K::kPushButton, 212, 194, 81, 28, kStyleTabStop},
        {IDC_START_UPDATE, K::kDefPushButton, 211, 70, 82, 28, kStyleTabStop},
        {IDC_STATUS, K::kEdit, 7, 18, 195, 143, kStyleMultiline | kStyleVScroll | kStyleBorder | kStyleTabStop},
        {IDC_STATUS_LABEL, K::kStatic, 7, 7, 196, 8, kStyleNone},
        {IDC_SERIAL_LABEL, K::kStatic, 210, 7, 83, 8, kStyleNone},
        {IDC_SERIAL, K::kEdit, 211, 19, 82, 14, kStyleAutoHScroll | kStyleBorder | kStyleTabStop},
        {IDC_PASSWORD_LABEL, K::kStatic, 212, 36, 81, 8, kStyleNone},
        {IDC_PASSWORD, K::kEdit, 211, 47, 82, 14, kStylePassword | kStyleAutoHScroll | kStyleBorder | kStyleTabStop},
        {IDC_NOTIFY, K::kAutoCheckBox, 213, 105, 80, 10, kStyleTabStop},
        {IDC_PROGRESS_TOTAL, K::kProgress, 7, 216, 196, 5, kStyleBorder},
        {IDC_PROGRESS_FILE, K::kProgress, 7, 186, 196, 5, kStyleBorder},
        {IDC_STEP_LABEL, K::kStatic, 7, 204, 64, 8, kStyleNone},
        {IDC_FILE_LABEL, K::kStatic, 7, 174, 196, 8, kStyleNone},
        {IDC_DOWNLOAD_MANUAL, K::kPushButton, 212, 145, 81, 14, kStyleTabStop},
        {IDC_WIFI_SETTINGS, K::kPushButton, 212, 165, 81, 14, kStyleTabStop},
    }};

// Row order matters. A Windows auto radio button clears the others of its group, and a group runs
// from one kStyleGroup row to the next. IDC_WIFI_OPEN starts the security choice and the SSID
// label ends it, so a moved row or a dropped bit can make one choice clear another.
const DialogTemplate kWifi = {
    IDD_WIFI, 245, 191, true,
    {
        {IDC_WIFI_SAVE, K::kDefPushButton, 7, 170, 90, 14, kStyleTabStop},
        {IDC_WIFI_CANCEL, K::kPushButton, 151, 170, 87, 14, kStyleTabStop},
        {IDC_WIFI_MODE_GROUP, K::kGroupBox, 7, 7, 113, 37, kStyleNone},
        {IDC_WIFI_STANDALONE, K::kAutoRadioButton, 7, 17, 109, 10, kStyleGroup},
        {IDC_WIFI_CLIENT, K::kAutoRadioButton, 7, 30, 113, 10, kStyleNone},
        {IDC_WIFI_SECURITY_GROUP, K::kGroupBox, 129, 7, 109, 57, kStyleNone},
        {IDC_WIFI_OPEN, K::kAutoRadioButton, 138, 17, 100, 10, kStyleGroup},
        {IDC_WIFI_WPA, K::kAutoRadioButton, 138, 30, 100, 10, kStyleNone},
        {IDC_WIFI_WPA2, K::kAutoRadioButton, 138, 43, 100, 10, kStyleNone},
        {IDC_WIFI_SSID_LABEL, K::kStatic, 7, 75, 56, 8, kStyleGroup},
        {IDC_WIFI_SSID, K::kEdit, 64, 73, 174, 14, kStyleBorder | kStyleAutoHScroll | kStyleTabStop},
        {IDC_WIFI_PASSWORD_LABEL, K::kStatic, 7, 93, 57, 8, kStyleGroup},
        {IDC_WIFI_PASSWORD, K::kEdit, 64, 90, 174, 14, kStylePassword | kStyleBorder | kStyleAutoHScroll | kStyleTabStop},
        {IDC_WIFI_IP_GROUP, K::kGroupBox, 7, 112, 231, 40, kStyleNone},
        {IDC_WIFI_DHCP, K::kAutoRadioButton, 7, 125, 144, 10, kStyleGroup},
        {IDC_WIFI_MANUAL, K::kAutoRadioButton, 7, 138, 47, 10, kStyleNone},
        {IDC_WIFI_IP, K::kEdit, 57, 137, 101, 14, kStyleBorder | kStyleAutoHScroll | kStyleTabStop},
        {IDC_WIFI_RESET, K::kPushButton, 7, 153, 231, 14, kStyleTabStop},
        {IDC_WIFI_SHOW_PASSWORD, K::kAutoCheckBox, 162, 105, 76, 10, kStyleTabStop},
        {IDC_WIFI_MAC_LABEL, K::kStatic, 7, 46, 47, 8, kStyleGroup},
        {IDC_WIFI_MAC, K::kEdit, 7, 56, 113, 14, kStyleReadOnly | kStyleBorder | kStyleAutoHScroll | kStyleTabStop},
    }};
}  // namespace

// The result points at a constant that lives as long as the program, so a caller may keep it but
// must not free it.
const DialogTemplate* FindDialogTemplate(int id) {
  if (id == IDD_MAIN) return &kMain;
  if (id == IDD_WIFI) return &kWifi;
  return nullptr;
}

}  // namespace qrv
