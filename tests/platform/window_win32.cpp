// The Win32 window system and the test driver on real dialogs: the dialog runs on its own
// user-interface thread while the test acts on it as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_driver.h"
#include "platform/window.h"
#include "resources/resource.h"
#include "support/recording_dialog.h"

namespace {

using qrv::WindowHandle;
using qrv::test::RecordedDialog;
namespace ws = qrv::ws;
namespace ui = qrv::ui;

// The window system looks the icon up without the program's resource number: it must still be
// the program's icon, IDI_APP, at the big icon's size.
TEST(Win32Window, AppIconIsTheProgramsIconResource) {
  // LR_SHARED makes Windows hand out the same handle for the same resource and size, which is why
  // comparing handles is enough. A shared icon must not be destroyed, so the test does no cleanup.
  const HICON expected =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
  ASSERT_NE(nullptr, expected);
  EXPECT_EQ(reinterpret_cast<qrv::IconHandle>(expected), ws::LoadAppIcon());
}

TEST(Win32Window, TextsAppendBeyondTheEditLimitAndCaretGoesToTheEnd) {
  RecordedDialog dialog(IDD_MAIN);
  ASSERT_NE(dialog.window, nullptr);
  // The half-width katakana would be lost if the title passed through a narrow code page that
  // lacks them.
  const std::wstring title = L"QRV-i  \uFF71\uFF6F\uFF8C\uFF9F\uFF83\uFF9E\uFF70\uFF84 ( v 3.4.0 )";
  ws::SetTitle(dialog.window, title);
  EXPECT_EQ(ui::Title(dialog.window), title);

  ws::SetItemText(dialog.window, IDC_STATUS, L"Connecting to server...");
  // Each line has 54 + 42 + 2 = 98 characters, so 320 of them after the first 23 make 31,383. A
  // multiline edit needs \r\n for a line break.
  const std::wstring line =
      L"Downloading file: Reports\\table.css * 123456 bytes: OK" + std::wstring(42, L'.') + L"\r\n";
  std::wstring expected = L"Connecting to server...";
  // Past the 30,000 characters an edit takes by default.
  for (int i = 0; i < 320; ++i) {
    ws::AppendItemText(dialog.window, IDC_STATUS, line);
    expected += line;
  }
  const std::wstring shown = ui::Text(dialog.window, IDC_STATUS);
  // The sizes come first because a cut text shows up there as two short numbers. The comparison
  // below goes through EXPECT_TRUE so that a failure does not print both long texts.
  ASSERT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << "the status box differs from what was appended";

  ws::MoveCaretToEnd(dialog.window, IDC_STATUS);
  int start = -1;
  int end = -1;
  ui::Selection(dialog.window, IDC_STATUS, &start, &end);
  // Equal start and end mean an empty selection, which is the caret itself. The position counts \r
  // and \n separately, just as the string's size does.
  EXPECT_EQ(start, static_cast<int>(expected.size()));
  EXPECT_EQ(end, static_cast<int>(expected.size()));

  // 4242 is no control of this dialog. Its text reads as empty, so HasItem is needed to tell an
  // absent control from an empty one.
  EXPECT_EQ(ws::GetItemText(dialog.window, 4242), L"");
  EXPECT_FALSE(ws::HasItem(dialog.window, 4242));
  EXPECT_TRUE(ws::HasItem(dialog.window, IDC_STATUS));
}

TEST(Win32Window, ProgressChecksFocusAndPasswordCharacter) {
  RecordedDialog dialog(IDD_MAIN);
  ASSERT_NE(dialog.window, nullptr);
  EXPECT_EQ(ui::ProgressLow(dialog.window, IDC_PROGRESS_FILE), 0);
  EXPECT_EQ(ui::ProgressHigh(dialog.window, IDC_PROGRESS_FILE), 100);
  // 70000 does not fit the 16 bits that PBM_SETRANGE has for each limit; cut down it would be
  // 4464. The range must be set before the position, because a progress bar limits the position to
  // its current range and 65000 would end up as 100.
  ws::SetProgressRange(dialog.window, IDC_PROGRESS_TOTAL, 0, 70000);
  ws::SetProgressPos(dialog.window, IDC_PROGRESS_TOTAL, 65000);
  EXPECT_EQ(ui::ProgressHigh(dialog.window, IDC_PROGRESS_TOTAL), 70000);
  EXPECT_EQ(ui::ProgressPos(dialog.window, IDC_PROGRESS_TOTAL), 65000);

  ws::SetCheck(dialog.window, IDC_NOTIFY, true);
  EXPECT_TRUE(ws::GetCheck(dialog.window, IDC_NOTIFY));
  ws::SetCheck(dialog.window, IDC_NOTIFY, false);
  EXPECT_FALSE(ui::Checked(dialog.window, IDC_NOTIFY));

  // Focus is moved twice, so at least one of the checks cannot pass just because the control had
  // the focus from the start.
  ws::SetFocusItem(dialog.window, IDC_SERIAL);
  EXPECT_EQ(ui::FocusId(dialog.window), IDC_SERIAL);
  ws::SetFocusItem(dialog.window, IDC_START_UPDATE);
  EXPECT_EQ(ui::FocusId(dialog.window), IDC_START_UPDATE);

  // The mask character depends on the system, so it is read and put back instead of being compared
  // with a fixed one. Zero means that the text is shown in clear.
  const wchar_t mask = ui::PasswordChar(dialog.window, IDC_PASSWORD);
  EXPECT_NE(mask, 0);
  ws::SetPasswordChar(dialog.window, IDC_PASSWORD, 0);
  EXPECT_EQ(ui::PasswordChar(dialog.window, IDC_PASSWORD), 0);
  ws::SetPasswordChar(dialog.window, IDC_PASSWORD, mask);
  EXPECT_EQ(ui::PasswordChar(dialog.window, IDC_PASSWORD), mask);
  EXPECT_EQ(ws::GetPasswordChar(dialog.window, IDC_SERIAL), 0);

  ui::Type(dialog.window, IDC_SERIAL, L"12345");
  EXPECT_EQ(ws::GetItemText(dialog.window, IDC_SERIAL), L"12345");
}

TEST(Win32Window, MessageBoxHookAnswersForWorkerThreads) {
  std::vector<std::pair<std::wstring, unsigned>> shown;
  // The hook runs on the worker thread and writes to a local vector. The join below must come
  // before the vector is read, and the hook is removed before the vector goes out of scope.
  ws::SetMessageBoxHook([&](const std::wstring& text, unsigned flags) {
    shown.emplace_back(text, flags);
    return IDOK;
  });
  std::thread worker([] { ws::MessageBoxText(nullptr, L"Update complete", qrv::kMbIconInformation); });
  worker.join();
  ws::SetMessageBoxHook(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, L"Update complete");
  EXPECT_EQ(shown[0].second, qrv::kMbIconInformation);
}

// An EnumWindows callback: TRUE goes on to the next window, FALSE stops the search. The process
// check keeps a box with the same text in another program from matching.
BOOL CALLBACK FindMessageBox(HWND hwnd, LPARAM lParam) {
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(hwnd)) return TRUE;
  wchar_t text[64] = {};
  // 0xFFFF is the static control a message box shows its text in.
  GetDlgItemTextW(hwnd, 0xFFFF, text, 64);
  if (std::wstring(text) != L"Update complete") return TRUE;
  *reinterpret_cast<HWND*>(lParam) = hwnd;
  return FALSE;
}

TEST(Win32Window, WorkerMessageBoxIsOwnedByTheOpenDialogAndAnswered) {
  RecordedDialog dialog(IDD_MAIN);
  ASSERT_NE(dialog.window, nullptr);
  // The call blocks until the box is answered, so it needs its own thread. Without launch::async
  // it might be deferred until get(), and the box would never appear while the loop below waits
  // for it.
  auto answer = std::async(std::launch::async,
                           [] { return ws::MessageBoxText(nullptr, L"Update complete", qrv::kMbIconInformation); });
  HWND box = nullptr;
  // 500 tries 20 ms apart give the box about ten seconds to appear.
  for (int i = 0; i < 500 && box == nullptr; ++i) {
    EnumWindows(FindMessageBox, reinterpret_cast<LPARAM>(&box));
    if (box == nullptr) Sleep(20);
  }
  ASSERT_NE(box, nullptr);
  // The worker passed a null owner, so the window system itself must have chosen the open dialog.
  EXPECT_EQ(GetWindow(box, GW_OWNER), reinterpret_cast<HWND>(dialog.window));
  EXPECT_EQ(ws::GetTitle(reinterpret_cast<WindowHandle>(box)), L"qrv_tests");
  // The same message that a click on OK sends: the button's id in the low word and BN_CLICKED in
  // the high word.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // A wait with a limit, because get() on its own would hang if the box ignored the message.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), IDOK);
}

}  // namespace

namespace {

// dialog is set only once nameEdit has been found, so a dialog that is not null means both handles
// are filled.
struct FoundSaveAs {
  HWND dialog = nullptr;
  HWND nameEdit = nullptr;
};

// EnumChildWindows visits nested children as well, so an edit inside a combo box is reached. The
// window may hold several edits, and the one showing the offered name is the right one.
BOOL CALLBACK FindNameEdit(HWND child, LPARAM lParam) {
  wchar_t cls[32] = {};
  GetClassNameW(child, cls, 32);
  if (_wcsicmp(cls, L"Edit") != 0) return TRUE;
  wchar_t text[64] = {};
  GetWindowTextW(child, text, 64);
  if (std::wstring(text) != L"manual.pdf") return TRUE;
  reinterpret_cast<FoundSaveAs*>(lParam)->nameEdit = child;
  return FALSE;
}

// The shell's Save As window: a visible top-level window of this process that none of ours made,
// whose file-name box shows the offered name.
BOOL CALLBACK FindSaveAs(HWND hwnd, LPARAM lParam) {
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(hwnd)) return TRUE;
  auto* found = reinterpret_cast<FoundSaveAs*>(lParam);
  EnumChildWindows(hwnd, FindNameEdit, lParam);
  // Without a matching edit this is some other window of the process, so the search goes on.
  if (found->nameEdit == nullptr) return TRUE;
  found->dialog = hwnd;
  return FALSE;
}

FoundSaveAs WaitForSaveAs() {
  for (int i = 0; i < 500; ++i) {
    // Each attempt starts with both handles null, so nothing from an earlier pass is taken over.
    FoundSaveAs found;
    EnumWindows(FindSaveAs, reinterpret_cast<LPARAM>(&found));
    if (found.dialog != nullptr) return found;
    Sleep(20);
  }
  return FoundSaveAs{};
}

TEST(Win32Window, SaveAsDialogOffersTheNameAndReturnsTheChoice) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps test runs at the same time from using one another's file name.
  const std::wstring stem = std::wstring(temp) + L"qrv-saveas-" + std::to_wstring(GetCurrentProcessId());
  // A file left at this path could make the dialog ask about overwriting it, and nothing here
  // answers that question.
  DeleteFileW((stem + L".pdf").c_str());
  struct Case {
    const char* name;
    bool accept;
    std::wstring typed;
    std::wstring chosen;
  };
  // The typed stem has no extension, so the ".pdf" in the third case comes from the default
  // extension passed to SaveAsDialog.
  const Case cases[] = {
      {"cancelled", false, L"", L"untouched"},
      {"accepted", true, stem + L".pdf", stem + L".pdf"},
      {"typed without an extension gets the default one", true, stem, stem + L".pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker no real choice would produce: after a cancel both texts must still hold it.
    std::wstring fullPath = L"untouched";
    std::wstring fileName = L"untouched";
    // Called from a worker thread, as the manual download does.
    auto result = std::async(std::launch::async, [&] {
      return ws::SaveAsDialog(L"manual.pdf", L"PDF Document (*.pdf)|*.pdf||", L"pdf", &fullPath, &fileName);
    });
    const FoundSaveAs found = WaitForSaveAs();
    ASSERT_NE(found.dialog, nullptr) << "no Save As window with the offered name";
    if (c.accept) {
      // Sent and not posted, so the new name is in the box before the OK command is queued and the
      // text pointer stays valid throughout the call.
      SendMessageW(found.nameEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed.c_str()));
      PostMessageW(found.dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else {
      PostMessageW(found.dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.accept);
    EXPECT_EQ(fullPath, c.chosen);
    // The name is the part after the last backslash, so C:\Temp\a.pdf would give a.pdf. A
    // cancelled case compares with the marker itself.
    const std::wstring chosenName = c.accept ? c.chosen.substr(c.chosen.find_last_of(L'\\') + 1) : c.chosen;
    EXPECT_EQ(fileName, chosenName);
  }
}

}  // namespace
