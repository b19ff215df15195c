// The table of texts the utility shows, in English and Japanese, chosen once at start-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/window.h"

namespace qrv {

// Every text the program shows. The numbers are those of the texts' original tables and stay as they
// are; 90 and up are this program's own.
enum TextId : int32_t {
  kTextNone = 0,  // ends a table; looks up as the empty text
  kTextTitle = 1,
  kTextExit = 2,
  kTextStartUpdate = 3,
  kTextStatus = 4,
  kTextSerialNumber = 5,
  kTextPassword = 6,
  kTextReceiveUpdateNews = 7,
  kTextDownloadManual = 9,
  kTextWiFiSettings = 10,
  kTextOperationMode = 22,
  kTextClient = 23,
  kTextStandalone = 24,
  kTextSecurity = 25,
  kTextOpen = 26,
  kTextWpa = 27,
  kTextWpa2 = 28,
  kTextSsid = 29,
  kTextIpAddress = 30,
  kTextAutomaticDhcp = 31,
  kTextManual = 32,
  kTextResetToDefaults = 33,
  kTextShowPassword = 34,
  kTextMacAddress = 35,
  kTextSave = 36,
  kTextCancel = 37,
  kTextNeedCredentials = 39,
  kTextConnecting = 40,
  kTextCannotConnect = 41,
  kTextInvalidResponse = 42,
  kTextWrongSerialOrPassword = 49,
  kTextUpToDate = 50,
  kTextDownloadingClientUpdate = 52,
  kTextDownloadError = 53,
  kTextMemoryError = 54,
  kTextDownloadIncomplete1 = 55,
  kTextDownloadIncomplete2 = 56,
  kTextDownloadIncomplete3 = 57,
  kTextCannotCreateFile = 58,
  kTextByteCount = 59,
  kTextOk = 60,
  kTextError = 61,
  kTextUpdateFailed = 62,
  kTextUpdateComplete = 64,
  kTextDownloadingFile = 65,
  kTextDownloadingManual = 67,
  kTextCannotSave = 68,
  kTextFiles = 71,
  kTextKb = 79,
  kTextManualSaved = 80,
  kTextManualFailed = 81,
  // The window cannot start a worker thread.
  kTextWorkerNotStarted = 90,
  // A downloaded new copy not signed by the publisher, deleted.
  kTextUpdateNotSigned = 91,
  // A file answer whose content is not what the record lists (length, or digest where it counts).
  kTextDownloadNotAsListed = 92,
  // A self-replacement that could not give the new copy the name qrv-i.exe nor restore the old
  // one; %s is the name the program is on the card under.
  kTextNotPutInPlace = 93,
  // Fixed English texts, the same in every language.
  kTextInternalError1 = 94,
  kTextWiFiNameEmpty = 95,
  kTextWiFiInvalidIp = 96,
  kTextWiFiPasswordEmpty = 97,
  kTextWiFiSaveFailed = 98,
};

struct TextEntry {
  TextId id;
  const wchar_t* text;
};

struct ControlText {
  int controlId;
  TextId textId;
};

extern const TextEntry kEnglishTexts[];
extern const TextEntry kJapaneseTexts[];
extern const TextEntry* g_texts;

constexpr uint16_t kLanguageJapanese = 1041;

// The languages the program speaks, by the Windows interface language that chooses each; any
// other language gets kEnglishTexts. A language is one table holding every id, and one row here.
struct Language {
  uint16_t uiLanguage;
  const TextEntry* table;
};
extern const Language kLanguages[];
extern const size_t kLanguageCount;

// Never null: an id the table lacks, and 0, give the empty text.
const wchar_t* LookupText(TextId id);
// Applies each pair in order until one whose TextId is kTextNone; absent controls are skipped.
void SetControlTexts(WindowHandle window, const ControlText* list);
// The choice static initialisation makes; callable again by tests that switch languages.
void ChooseTextTable(uint16_t uiLanguage);

}  // namespace qrv
