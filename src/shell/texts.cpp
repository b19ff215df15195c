#include "shell/texts.h"

#include "platform/process.h"

// Each table ends with {0, L""}; both hold the same ids. Texts 90 and up are this program's own:
// 90 a worker thread that cannot be started, 91 an unsigned new copy, 92 a file answer that is
// not the listed content, 93 a self-replacement that left no qrv-i.exe.
const TextEntry kEnglishTexts[] = {
    {1, L"%s software update ( v %s )"},
    {2, L"Exit"},
    {3, L"Start update"},
    {4, L"Status"},
    {5, L"Serial number"},
    {6, L"Password"},
    {7, L"Receive update news"},
    {9, L"Download user manual"},
    {10, L"WiFi settings"},
    {22, L"Operation mode"},
    {23, L"Client"},
    {24, L"Standalone"},
    {25, L"Security"},
    {26, L"Open"},
    {27, L"WPA"},
    {28, L"WPA2"},
    {29, L"SSID"},
    {30, L"IP Address"},
    {31, L"Automatic (DHCP)"},
    {32, L"Manual"},
    {33, L"Reset to defaults"},
    {34, L"Show password"},
    {35, L"MAC Address"},
    {36, L"Save"},
    {37, L"Cancel"},
    {39, L"Need User ID and Password"},
    {40, L"Connecting to server..."},
    {41, L"Cannot connect to server"},
    {42, L"Invalid Response from server"},
    {49, L"Incorrect serial number or password"},
    {50, L"Your software is up to date.\r\nNo update is required at this time."},
    {52, L"Downloading client udate... \r\n"},
    {53, L"Error downloading data"},
    {54, L"Memory Error"},
    {55, L"Download cannot be completed (1)"},
    {56, L"Download cannot be completed (2)"},
    {57, L"Download cannot be completed (3)"},
    {58, L"Cannot create file (%d)"},
    {59, L" * %d bytes:"},
    {60, L" OK\r\n\r\n"},
    {61, L" Error\r\n\r\n"},
    {62, L"Update failed"},
    {64, L"Update complete"},
    {65, L"Downloading file: "},
    {67, L"Downloading user manual..."},
    {68, L"File cannot be saved"},
    {71, L"Files"},
    {79, L"KB"},
    {80, L"User manual:\r\n  * "},
    {81, L"User manual downloaded failed: Error"},
    {90, L"The update could not be started."},
    {91, L"The downloaded update is not signed by the publisher and was deleted."},
    {92, L"Download cannot be completed (4)"},
    {93, L"qrv-i.exe could not be put in place. The program is on the card as %s."},
    {0, L""},
};

const TextEntry kJapaneseTexts[] = {
    {1, L"%s  ｱｯﾌﾟﾃﾞｰﾄ ( v %s )"},
    {2, L"終了"},
    {3, L"アップデートチェック"},
    {4, L"診断ソフトダウンロード:"},
    {5, L"本体シリアルNO"},
    {6, L"パスワード"},
    {7, L"アップデート案内"},
    {9, L"取扱説明書"},
    {10, L"WiFiの設定"},
    {22, L"モード"},
    {23, L"クライアント"},
    {24, L"スタンドアロン"},
    {25, L"セキュリティ"},
    {26, L"なし"},
    {27, L"WPA"},  // same as English
    {28, L"WPA2"},  // same as English
    {29, L"SSID"},  // same as English
    {30, L"IP アドレス"},
    {31, L"自動"},
    {32, L"手動"},
    {33, L"設定リセット"},
    {34, L"パスワードを表示"},
    {35, L"MAC アドレス"},
    {36, L"保存"},
    {37, L"キャンセル"},
    {39, L"IDとパスワードを確認してください。"},
    {40, L"サーバーに接続しています..."},
    {41, L"サーバーからの応答がありません。"},
    {42, L"再試行してください。"},
    {49, L"本体とカードが一致しません。"},
    {50, L"現在のソフトは最新です。"},
    {52, L"Downloading client udate... \r\n"},  // same as English
    {53, L"Error downloading data"},  // same as English
    {54, L"Memory Error"},  // same as English
    {55, L"ダウンロード失敗 (1)"},
    {56, L"ダウンロード失敗 (2)"},
    {57, L"ダウンロード失敗 (3)"},
    {58, L"SDカードに書込みできません。 (%d)"},
    {59, L" * %d bytes:"},  // same as English
    {60, L" OK\r\n\r\n"},  // same as English
    {61, L" 失敗\r\n\r\n"},
    {62, L"Update failed"},  // same as English
    {64, L"アップデート完了"},
    {65, L"ダウンロードソフト: "},
    {67, L"取扱説明書ダウンロード..."},
    {68, L"File cannot be saved"},  // same as English
    {71, L"ファイル"},
    {79, L"KB"},  // same as English
    {80, L"取扱説明書：\r\n  * "},
    {81, L"取扱説明書ダウンロードに失敗しました：「エラー」"},
    {90, L"アップデートを開始できませんでした。"},
    {91, L"ダウンロードした更新ファイルは発行元の署名がないため削除されました。"},
    {92, L"ダウンロード失敗 (4)"},
    {93, L"qrv-i.exe を置き換えられませんでした。プログラムはカード上の %s です。"},
    {0, L""},
};

namespace {
const TextEntry* TableFor(uint16_t uiLanguage) {
  if (uiLanguage == kLanguageJapanese) return kJapaneseTexts;
  return kEnglishTexts;
}
}  // namespace

// Chosen once, before any window exists; workers read it without a lock.
const TextEntry* g_texts = TableFor(qrv::proc::UserDefaultUILanguage());

void ChooseTextTable(uint16_t uiLanguage) { g_texts = TableFor(uiLanguage); }

const wchar_t* LookupText(TextId id) {
  for (const TextEntry* entry = g_texts; entry->id != 0; ++entry) {
    if (entry->id == id) return entry->text;
  }
  return L"";
}

void SetControlTexts(qrv::WindowHandle window, const ControlText* list) {
  for (const ControlText* pair = list; pair->textId != 0; ++pair) {
    if (!qrv::ws::HasItem(window, pair->controlId)) continue;
    qrv::ws::SetItemText(window, pair->controlId, LookupText(pair->textId));
  }
}
