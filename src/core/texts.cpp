/*
 * Holds the interface texts as one table per language and hands them out by id. TableFor picks the
 * table for a Windows interface language, g_texts keeps that choice, and LookupText searches the
 * chosen table afresh on every call. SetControlTexts builds on LookupText to label a whole dialog
 * from a list of control and text ids. Because g_texts gets its value from a run-time call during
 * static initialisation, initialisers of static objects in other source files must not look up
 * texts: the pointer may still be null then.
 */
#include "core/texts.h"

#include <iterator>

#include "platform/process.h"

namespace qrv {

// Each table ends with {kTextNone, L""}; both hold the same ids.
const TextEntry kEnglishTexts[] = {
    {kTextTitle, L"%s software update ( v %s )"},
    {kTextExit, L"Exit"},
    {kTextStartUpdate, L"Start update"},
    {kTextStatus, L"Status"},
    {kTextSerialNumber, L"Serial number"},
    {kTextPassword, L"Password"},
    {kTextReceiveUpdateNews, L"Receive update news"},
    {kTextDownloadManual, L"Download user manual"},
    {kTextWiFiSettings, L"WiFi settings"},
    {kTextOperationMode, L"Operation mode"},
    {kTextClient, L"Client"},
    {kTextStandalone, L"Standalone"},
    {kTextSecurity, L"Security"},
    {kTextOpen, L"Open"},
    {kTextWpa, L"WPA"},
    {kTextWpa2, L"WPA2"},
    {kTextSsid, L"SSID"},
    {kTextIpAddress, L"IP Address"},
    {kTextAutomaticDhcp, L"Automatic (DHCP)"},
    {kTextManual, L"Manual"},
    {kTextResetToDefaults, L"Reset to defaults"},
    {kTextShowPassword, L"Show password"},
    {kTextMacAddress, L"MAC Address"},
    {kTextSave, L"Save"},
    {kTextCancel, L"Cancel"},
    {kTextNeedCredentials, L"Need User ID and Password"},
    {kTextConnecting, L"Connecting to server..."},
    {kTextCannotConnect, L"Cannot connect to server"},
    {kTextInvalidResponse, L"Invalid Response from server"},
    {kTextWrongSerialOrPassword, L"Incorrect serial number or password"},
    {kTextUpToDate, L"Your software is up to date.\r\nNo update is required at this time."},
    {kTextDownloadingClientUpdate, L"Downloading client udate... \r\n"},
    {kTextDownloadError, L"Error downloading data"},
    {kTextMemoryError, L"Memory Error"},
    {kTextDownloadIncomplete1, L"Download cannot be completed (1)"},
    {kTextDownloadIncomplete2, L"Download cannot be completed (2)"},
    {kTextDownloadIncomplete3, L"Download cannot be completed (3)"},
    {kTextCannotCreateFile, L"Cannot create file (%d)"},
    {kTextByteCount, L" * %d bytes:"},
    {kTextOk, L" OK\r\n\r\n"},
    {kTextError, L" Error\r\n\r\n"},
    {kTextUpdateFailed, L"Update failed"},
    {kTextUpdateComplete, L"Update complete"},
    {kTextDownloadingFile, L"Downloading file: "},
    {kTextDownloadingManual, L"Downloading user manual..."},
    {kTextCannotSave, L"File cannot be saved"},
    {kTextFiles, L"Files"},
    {kTextKb, L"KB"},
    {kTextManualSaved, L"User manual:\r\n  * "},
    {kTextManualFailed, L"User manual downloaded failed: Error"},
    {kTextWorkerNotStarted, L"The update could not be started."},
    {kTextUpdateNotSigned, L"The downloaded update is not signed by the publisher and was deleted."},
    {kTextDownloadNotAsListed, L"Download cannot be completed (4)"},
    {kTextNotPutInPlace, L"qrv-i.exe could not be put in place. The program is on the card as %s."},
    {kTextInternalError1, L"Internal Error #1"},
    {kTextWiFiNameEmpty, L"Error: Network name is empty"},
    {kTextWiFiInvalidIp, L"Invalid IP address"},
    {kTextWiFiPasswordEmpty, L"Error: password is empty"},
    {kTextWiFiSaveFailed, L"Error saving settings"},
    {kTextNone, L""},
};

// A text is found by id alone, so a row here has to take the same format arguments in the same
// order as its English row: two %s for kTextTitle, one %d for kTextCannotCreateFile and
// kTextByteCount, one %s for kTextNotPutInPlace. Rows equal to the English ones are still needed,
// since LookupText does not fall back to kEnglishTexts and a missing row would show as empty text.
const TextEntry kJapaneseTexts[] = {
    {kTextTitle, L"%s  ｱｯﾌﾟﾃﾞｰﾄ ( v %s )"},
    {kTextExit, L"終了"},
    {kTextStartUpdate, L"アップデートチェック"},
    {kTextStatus, L"診断ソフトダウンロード:"},
    {kTextSerialNumber, L"本体シリアルNO"},
    {kTextPassword, L"パスワード"},
    {kTextReceiveUpdateNews, L"アップデート案内"},
    {kTextDownloadManual, L"取扱説明書"},
    {kTextWiFiSettings, L"WiFiの設定"},
    {kTextOperationMode, L"モード"},
    {kTextClient, L"クライアント"},
    {kTextStandalone, L"スタンドアロン"},
    {kTextSecurity, L"セキュリティ"},
    {kTextOpen, L"なし"},
    {kTextWpa, L"WPA"},    // same as English
    {kTextWpa2, L"WPA2"},  // same as English
    {kTextSsid, L"SSID"},  // same as English
    {kTextIpAddress, L"IP アドレス"},
    {kTextAutomaticDhcp, L"自動"},
    {kTextManual, L"手動"},
    {kTextResetToDefaults, L"設定リセット"},
    {kTextShowPassword, L"パスワードを表示"},
    {kTextMacAddress, L"MAC アドレス"},
    {kTextSave, L"保存"},
    {kTextCancel, L"キャンセル"},
    {kTextNeedCredentials, L"IDとパスワードを確認してください。"},
    {kTextConnecting, L"サーバーに接続しています..."},
    {kTextCannotConnect, L"サーバーからの応答がありません。"},
    {kTextInvalidResponse, L"再試行してください。"},
    {kTextWrongSerialOrPassword, L"本体とカードが一致しません。"},
    {kTextUpToDate, L"現在のソフトは最新です。"},
    {kTextDownloadingClientUpdate, L"Downloading client udate... \r\n"},  // same as English
    {kTextDownloadError, L"Error downloading data"},                      // same as English
    {kTextMemoryError, L"Memory Error"},                                  // same as English
    {kTextDownloadIncomplete1, L"ダウンロード失敗 (1)"},
    {kTextDownloadIncomplete2, L"ダウンロード失敗 (2)"},
    {kTextDownloadIncomplete3, L"ダウンロード失敗 (3)"},
    {kTextCannotCreateFile, L"SDカードに書込みできません。 (%d)"},
    {kTextByteCount, L" * %d bytes:"},  // same as English
    {kTextOk, L" OK\r\n\r\n"},          // same as English
    {kTextError, L" 失敗\r\n\r\n"},
    {kTextUpdateFailed, L"Update failed"},  // same as English
    {kTextUpdateComplete, L"アップデート完了"},
    {kTextDownloadingFile, L"ダウンロードソフト: "},
    {kTextDownloadingManual, L"取扱説明書ダウンロード..."},
    {kTextCannotSave, L"File cannot be saved"},  // same as English
    {kTextFiles, L"ファイル"},
    {kTextKb, L"KB"},  // same as English
    {kTextManualSaved, L"取扱説明書：\r\n  * "},
    {kTextManualFailed, L"取扱説明書ダウンロードに失敗しました：「エラー」"},
    {kTextWorkerNotStarted, L"アップデートを開始できませんでした。"},
    {kTextUpdateNotSigned, L"ダウンロードした更新ファイルは発行元の署名がないため削除されました。"},
    {kTextDownloadNotAsListed, L"ダウンロード失敗 (4)"},
    {kTextNotPutInPlace, L"qrv-i.exe を置き換えられませんでした。プログラムはカード上の %s です。"},
    {kTextInternalError1, L"Internal Error #1"},
    {kTextWiFiNameEmpty, L"Error: Network name is empty"},
    {kTextWiFiInvalidIp, L"Invalid IP address"},
    {kTextWiFiPasswordEmpty, L"Error: password is empty"},
    {kTextWiFiSaveFailed, L"Error saving settings"},
    {kTextNone, L""},
};

// English needs no row, because TableFor returns its table when nothing here matches. If two rows
// named the same language, the first would win.
const Language kLanguages[] = {
    {kLanguageJapanese, kJapaneseTexts},
};
// Counted here because the header declares kLanguages without a bound, so std::size works only
// where the rows are visible.
const size_t kLanguageCount = std::size(kLanguages);

namespace {
// Compares the whole 16-bit identifier, region included: 1041 gives kJapaneseTexts, while 1033 (US
// English) matches no row and gives kEnglishTexts. The result is never null.
const TextEntry* TableFor(uint16_t uiLanguage) {
  for (const Language& language : kLanguages) {
    if (language.uiLanguage == uiLanguage) return language.table;
  }
  return kEnglishTexts;
}
}  // namespace

// Chosen once, before any window exists; workers read it without a lock.
const TextEntry* g_texts = TableFor(proc::UserDefaultUILanguage());

// A plain pointer write without a lock, so no worker may be looking up texts meanwhile. Pointers
// handed out earlier stay valid, as they point at string literals, but controls already labelled
// keep the old language until SetControlTexts runs again.
void ChooseTextTable(uint16_t uiLanguage) { g_texts = TableFor(uiLanguage); }

// Walks the table from the top, so the first of two equal ids would win. In English, kTextExit (2)
// passes the title's row and stops at the second one with "Exit". An id without a row, such as 8,
// runs to the end marker and gives the empty text; so does 0, because the loop ends before it
// could match.
const wchar_t* LookupText(TextId id) {
  for (const TextEntry* entry = g_texts; entry->id != 0; ++entry) {
    if (entry->id == id) return entry->text;
  }
  return L"";
}

void SetControlTexts(WindowHandle window, const ControlText* list) {
  // The end is recognised by the text id alone, so a list without a kTextNone pair would be read
  // past its end. If a control appears twice, the later text stays.
  for (const ControlText* pair = list; pair->textId != kTextNone; ++pair) {
    // Lets one list serve dialogs that have only some of its controls.
    if (!ws::HasItem(window, pair->controlId)) continue;
    ws::SetItemText(window, pair->controlId, LookupText(pair->textId));
  }
}

}  // namespace qrv
