// Finishing a self-replacement against Windows' own sharing rules: a file another program holds
// open without delete sharing cannot be renamed.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/texts.h"
#include "platform/text.h"
#include "platform/window.h"
#include "support/file_watch.h"
#include "support/temp_card.h"
#include "update/self_replacement.h"

namespace qrv::test {

namespace {

// A handle as another program holds it: reading and writing shared, deleting and renaming not.
class HeldOpen {
 public:
  HeldOpen() = default;
  ~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  void Open(const std::wstring& path) {
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // A file just renamed may still be open in the renaming call for a moment; retry meanwhile.
  void OpenWithin(const std::wstring& path, ULONGLONG ms) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (Open(path); !IsOpen() && GetTickCount64() < deadline; Open(path)) Sleep(0);
  }
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(FinishSelfReplacementWin32, OnlyACardLeftWithoutQrvIExeGetsAMessage) {
  const struct {
    const char* label;
    bool newCopyOnCard;
    bool newCopyHeld;                                        // open in another program from the start
    bool oldCopyScanned;                                     // opened by a scanner the moment it appears
    std::vector<std::pair<std::string, std::string>> after;  // name -> content ("" = absent)
    const wchar_t* named;                                    // the name the message gives; null: no message
  } kCases[] = {
      {"new copy held: the installed copy goes back",
       true,
       true,
       false,
       {{"qrv-i.exe", "old copy"}, {"new_qrv-i.exe", "new copy"}, {"old_qrv-i.exe", ""}},
       nullptr},
      {"new copy held, old copy scanned: the running copy is named",
       true,
       true,
       true,
       {{"qrv-i.exe", ""}, {"new_qrv-i.exe", "new copy"}, {"old_qrv-i.exe", "old copy"}},
       L"new_qrv-i.exe"},
      {"new copy gone, old copy scanned: the old copy is named",
       false,
       false,
       true,
       {{"qrv-i.exe", ""}, {"new_qrv-i.exe", ""}, {"old_qrv-i.exe", "old copy"}},
       L"old_qrv-i.exe"},
  };
  std::vector<std::pair<std::wstring, unsigned>> shown;
  qrv::ws::SetMessageBoxHook([&](const std::wstring& text, unsigned flags) {
    shown.push_back({text, flags});
    return qrv::kIdOk;
  });
  struct Unhook {
    ~Unhook() { qrv::ws::SetMessageBoxHook(nullptr); }
  } unhook;
  for (const auto& c : kCases) {
    TempCard card;
    shown.clear();
    card.Write("qrv-i.exe", "old copy");
    if (c.newCopyOnCard) card.Write("new_qrv-i.exe", "new copy");
    HeldOpen newCopy;
    if (c.newCopyHeld) {
      newCopy.Open((card.Path() / "new_qrv-i.exe").wstring());
      ASSERT_TRUE(newCopy.IsOpen()) << c.label;
    }
    HeldOpen oldCopy;
    {
      qrv::test::WhenFileAppears scanner(card.Path() / "old_qrv-i.exe", [&] {
        if (c.oldCopyScanned) oldCopy.OpenWithin((card.Path() / "old_qrv-i.exe").wstring(), 200);
      });
      FinishSelfReplacementAt(L"E:\\new_qrv-i.exe");
      EXPECT_TRUE(scanner.Stop()) << c.label;
    }
    EXPECT_EQ(c.oldCopyScanned, oldCopy.IsOpen()) << c.label;
    for (const auto& [name, content] : c.after) {
      bool exists = false;
      const std::string actual = card.Read(name, &exists);
      EXPECT_EQ(exists, !content.empty()) << c.label << ": " << name;
      EXPECT_EQ(actual, content) << c.label << ": " << name;
    }
    if (c.named == nullptr) {
      EXPECT_TRUE(shown.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(1u, shown.size()) << c.label;
    EXPECT_EQ(shown[0].first, qrv::FormatText(LookupText(kTextNotPutInPlace), c.named)) << c.label;
    EXPECT_EQ(shown[0].second, qrv::kMbIconWarning) << c.label;
  }
}

}  // namespace

}  // namespace qrv::test
