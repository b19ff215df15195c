// Resource numbers shared by the .rc file, the dialogs and the headless templates.
// Plain #defines so that windres can read this file too.
#pragma once

#define IDI_APP 128
#define IDD_MAIN 102
#define IDD_WIFI 130

// Main window
#define IDC_EXIT 1
#define IDC_START_UPDATE 1000
#define IDC_STATUS 1001
#define IDC_SERIAL 1002
#define IDC_PASSWORD 1003
#define IDC_NOTIFY 1006
#define IDC_PROGRESS_TOTAL 1008
#define IDC_STEP_LABEL 1009
#define IDC_DOWNLOAD_MANUAL 1010
#define IDC_WIFI_SETTINGS 1012
#define IDC_STATUS_LABEL 1030
#define IDC_SERIAL_LABEL 1031
#define IDC_PASSWORD_LABEL 1032
#define IDC_PROGRESS_FILE 1045
#define IDC_FILE_LABEL 1046

// Wi-Fi settings dialog
#define IDC_WIFI_SAVE 1
#define IDC_WIFI_CANCEL 2
#define IDC_WIFI_MODE_GROUP 1040
#define IDC_WIFI_STANDALONE 1010
#define IDC_WIFI_CLIENT 1011
#define IDC_WIFI_SECURITY_GROUP 1041
#define IDC_WIFI_OPEN 1012
#define IDC_WIFI_WPA 1013
#define IDC_WIFI_WPA2 1014
#define IDC_WIFI_SSID_LABEL 1042
#define IDC_WIFI_SSID 1015
#define IDC_WIFI_PASSWORD_LABEL 1032
#define IDC_WIFI_PASSWORD 1003
#define IDC_WIFI_IP_GROUP 1043
#define IDC_WIFI_DHCP 1017
#define IDC_WIFI_MANUAL 1018
#define IDC_WIFI_IP 1019
#define IDC_WIFI_RESET 1007
#define IDC_WIFI_SHOW_PASSWORD 1021
#define IDC_WIFI_MAC_LABEL 1044
#define IDC_WIFI_MAC 1023
