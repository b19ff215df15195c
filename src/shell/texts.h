// The table of texts the utility shows, in English and Japanese, chosen once at start-up.
#pragma once
#include <cstdint>
#include "platform/window.h"

using TextId = int32_t;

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
// Shown when the window cannot start a worker thread.
constexpr TextId kTextWorkerNotStarted = 90;
// A file answer whose content is not what the record lists (length, or digest where it counts).
constexpr TextId kTextDownloadNotAsListed = 92;
// A self-replacement that could not give the new copy the name qrv-i.exe nor restore the old
// one; %s is the name the program is on the card under.
constexpr TextId kTextNotPutInPlace = 93;

// Never null: an id the table lacks, and 0, give the empty text.
const wchar_t* LookupText(TextId id);
// Applies each pair in order until one whose TextId is 0; absent controls are skipped.
void SetControlTexts(qrv::WindowHandle window, const ControlText* list);
// The choice static initialisation makes; callable again by tests that switch languages.
void ChooseTextTable(uint16_t uiLanguage);
