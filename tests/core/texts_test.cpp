/*
 * Checks the interface texts from table to screen: the table chosen at start-up, lookup by id,
 * agreement between the language tables, and the applying of a list of control and text pairs to a
 * real dialog. The chosen table is shared state, g_texts, so a test that needs a given language
 * holds a ScopedLanguage for as long as it looks texts up. The table tests walk the raw rows
 * themselves, while the others go through LookupText or SetControlTexts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/texts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "resources/resource.h"
#include "shell/shell_fixture.h"

namespace qrv::test {

namespace {

using shelltest::BareMainDialog;
using shelltest::ModalRun;
using shelltest::ScopedLanguage;

constexpr uint16_t kEnglishUs = 1033;
// 0x0411 as a Windows language identifier: the low ten bits, 0x11, are the primary language. With
// 0x8000 added those bits stay the same, yet the lookup must still give English.
constexpr uint16_t kJapanese = 1041;

std::string Utf8(const wchar_t* text) { return qrv::WideToUtf8(text); }

TEST(TextTable, StaticInitialisationFollowsTheInterfaceLanguage) {
  // Every test that switches languages restores the table, so this is the start-up choice.
  const bool japanese = qrv::proc::UserDefaultUILanguage() == kJapanese;
  // Compares the addresses of the tables, not their contents.
  EXPECT_EQ(japanese ? kJapaneseTexts : kEnglishTexts, g_texts);
}

TEST(TextTable, LookupPerLanguage) {
  struct Case {
    uint16_t language;
    int id;  // numbers, not names: the ids keep their original values
    const char* utf8;
  };
  // Japanese texts as raw UTF-8 bytes: half-width katakana and the double space of text 1 must
  // survive byte for byte.
  const Case cases[] = {
      {kEnglishUs, 1, "%s software update ( v %s )"},
      {kJapanese, 1,
       "%s  \xEF\xBD\xB1\xEF\xBD\xAF\xEF\xBE\x8C\xEF\xBE\x9F\xEF\xBE\x83\xEF\xBE\x9E\xEF\xBD\xB0\xEF\xBE\x84 ( v %s )"},
      {kEnglishUs, 3, "Start update"},
      {kJapanese, 3,
       "\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97\xE3\x83\x87\xE3\x83\xBC\xE3\x83\x88\xE3\x83\x81\xE3\x82\xA7\xE3\x83\x83"
       "\xE3\x82\xAF"},
      {kEnglishUs, 50, "Your software is up to date.\r\nNo update is required at this time."},
      {kEnglishUs, 52, "Downloading client udate... \r\n"},
      {kJapanese, 61, " \xE5\xA4\xB1\xE6\x95\x97\r\n\r\n"},
      {kEnglishUs, 80, "User manual:\r\n  * "},
      {kJapanese, 80, "\xE5\x8F\x96\xE6\x89\xB1\xE8\xAA\xAC\xE6\x98\x8E\xE6\x9B\xB8\xEF\xBC\x9A\r\n  * "},
      {kEnglishUs, 90, "The update could not be started."},
      // Only the full identifier 1041 chooses Japanese.
      {2052, 3, "Start update"},
      {static_cast<uint16_t>(kJapanese | 0x8000), 3, "Start update"},
      {kEnglishUs, 0, ""},
      {kJapanese, 0, ""},
      {kEnglishUs, 999, ""},
      {kJapanese, 999, ""},
  };
  for (const Case& c : cases) {
    ScopedLanguage language(c.language);
    const wchar_t* text = LookupText(static_cast<TextId>(c.id));
    // Ids without a row, such as 0 and 999, must give an empty string rather than null. A null
    // ends the test here, before Utf8 is handed the pointer.
    ASSERT_NE(nullptr, text) << "language " << c.language << " id " << c.id;
    EXPECT_EQ(c.utf8, Utf8(text)) << "language " << c.language << " id " << c.id;
  }
}

// Walks the rows up to the one whose id is kTextNone, so a table without that last row would be
// read past its end. A repeated id is reported but does not stop the walk, and the map keeps the
// first text.
std::map<int, std::wstring> Entries(const TextEntry* table) {
  std::map<int, std::wstring> entries;
  for (const TextEntry* entry = table; entry->id != kTextNone; ++entry) {
    EXPECT_TRUE(entries.emplace(entry->id, entry->text).second) << "id " << entry->id << " twice";
  }
  return entries;
}

// Every language of the registry holds every English id; the Japanese table translates all but
// the rows it shares with English, the fixed English texts among them.
TEST(TextTable, EveryLanguageHoldsTheSameIdsAndJapaneseTranslatesAllButTheSharedRows) {
  // Checked in both directions: a listed id whose texts differ fails, and so does an unlisted id
  // whose texts are equal. A new text that is the same in both languages has to be added here as
  // well as to ids.
  const std::set<int> sharedRows = {27, 28, 29, 52, 53, 54, 59, 60, 62, 68, 79, 94, 95, 96, 97, 98};
  const std::set<int> ids = {1,  2,  3,  4,  5,  6,  7,  9,  10, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                             33, 34, 35, 36, 37, 39, 40, 41, 42, 49, 50, 52, 53, 54, 55, 56, 57, 58, 59, 60,
                             61, 62, 64, 65, 67, 68, 71, 79, 80, 81, 90, 91, 92, 93, 94, 95, 96, 97, 98};
  const std::map<int, std::wstring> english = Entries(kEnglishTexts);
  std::set<int> englishIds;
  for (const auto& [id, text] : english) {
    englishIds.insert(id);
    EXPECT_FALSE(text.empty()) << "id " << id;
  }
  EXPECT_EQ(ids, englishIds);
  for (size_t i = 0; i < kLanguageCount; ++i) {
    const Language& language = kLanguages[i];
    const std::map<int, std::wstring> texts = Entries(language.table);
    std::set<int> languageIds;
    for (const auto& [id, text] : texts) languageIds.insert(id);
    EXPECT_EQ(ids, languageIds) << "language " << language.uiLanguage;
    // Choosing the language by its registered identifier must select the table of that same
    // registry row.
    ScopedLanguage chosen(language.uiLanguage);
    EXPECT_EQ(language.table, g_texts) << "language " << language.uiLanguage;
  }
  const std::map<int, std::wstring> japanese = Entries(kJapaneseTexts);
  for (const auto& [id, text] : english) {
    const auto found = japanese.find(id);
    // Stops before found is dereferenced below; the id comparison above only reports a missing id
    // and carries on.
    ASSERT_NE(japanese.end(), found) << "id " << id;
    // For example, id 52 is listed, so both tables must hold the same text; id 3 is not, so equal
    // texts would fail.
    EXPECT_EQ(sharedRows.count(id) == 1, found->second == text) << "id " << id;
  }
}

// Each case starts from every control showing "before" and applies one list.
TEST(TextTable, SetControlTextsEdgeCases) {
  // Declared first and so destroyed last: the run and the dialog are gone before the earlier
  // language returns.
  ScopedLanguage language(kEnglishUs);
  struct Case {
    const char* name;
    std::vector<ControlText> list;
    std::wstring exitText;
    std::wstring startText;
  };
  // A pair ends the list by its text id alone, so kTextNone beside a real control stops it too. An
  // unknown control is passed over, while an unknown text id still writes, leaving the caption
  // empty.
  const Case cases[] = {
      {"first pair ends the list", {{IDC_START_UPDATE, kTextNone}, {IDC_EXIT, kTextExit}}, L"before", L"before"},
      {"absent control skipped, next applied",
       {{4242, kTextStartUpdate}, {IDC_START_UPDATE, kTextStartUpdate}, {0, kTextNone}},
       L"before",
       L"Start update"},
      {"absent text id gives an empty caption",
       {{IDC_START_UPDATE, static_cast<TextId>(999)}, {IDC_EXIT, kTextExit}, {0, kTextNone}},
       L"Exit",
       L""},
      {"nothing after the terminator",
       {{IDC_START_UPDATE, kTextStartUpdate}, {0, kTextNone}, {IDC_EXIT, kTextExit}},
       L"before",
       L"Start update"},
  };
  BareMainDialog dialog;
  ModalRun run(dialog, IDD_MAIN);
  const qrv::WindowHandle window = run.Window();
  ASSERT_NE(nullptr, window);
  for (const Case& c : cases) {
    shelltest::RunOnUi(window, [&] {
      qrv::ws::SetItemText(window, IDC_EXIT, L"before");
      qrv::ws::SetItemText(window, IDC_START_UPDATE, L"before");
      // Only a pointer is passed, without a length, so each list in the table needs a pair with
      // kTextNone.
      SetControlTexts(window, c.list.data());
    });
    EXPECT_EQ(c.exitText, qrv::ui::Text(window, IDC_EXIT)) << c.name;
    EXPECT_EQ(c.startText, qrv::ui::Text(window, IDC_START_UPDATE)) << c.name;
  }
}

}  // namespace

}  // namespace qrv::test
