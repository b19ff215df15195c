// The real dialogs made from qrv-i.rc against the template data the headless window system uses:
// ids in tab order, classes, style bits, visibility and places must agree control by control.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window.h"
#include "resources/dialog_templates.h"
#include "resources/resource.h"

namespace {

using qrv::ControlKind;
using qrv::ControlTemplate;
using qrv::DialogTemplate;

// A plain copy of what was seen, because the child window no longer exists when the test compares
// it. For a child beyond the template's last control, expected stays all zero.
struct ActualControl {
  int id = 0;
  std::wstring className;
  LONG style = 0;
  LONG exStyle = 0;
  RECT rect = {};      // in client coordinates
  RECT expected = {};  // the template's rectangle in pixels
};

struct ActualDialog {
  LONG style = 0;
  LONG exStyle = 0;
  RECT client = {};
  RECT expectedClient = {};
  std::vector<ActualControl> controls;  // in creation (tab) order
};

// Looks at the dialog during WM_INITDIALOG, before the focus logic moves the default button.
class Inspector : public qrv::DialogHandler {
 public:
  // Keeps a reference, so the template must outlive the inspector.
  explicit Inspector(const DialogTemplate& tmpl) : tmpl_(tmpl) {}
  ActualDialog seen;

  // Must come before HandleInit, which works on the handle stored here.
  void HandleCreate(qrv::WindowHandle window) override { hwnd_ = reinterpret_cast<HWND>(window); }
  // Records everything in one pass while the dialog is alive, then ends it. The test reads the
  // result from seen after RunModalDialog has returned.
  bool HandleInit() override {
    seen.style = GetWindowLongW(hwnd_, GWL_STYLE);
    seen.exStyle = GetWindowLongW(hwnd_, GWL_EXSTYLE);
    GetClientRect(hwnd_, &seen.client);
    // The template counts in dialog units, whose pixel size depends on the dialog's font, so only
    // the live window can convert them. With left and top at 0, the right and bottom edges come
    // out as the width and height.
    seen.expectedClient = {0, 0, tmpl_.width, tmpl_.height};
    MapDialogRect(hwnd_, &seen.expectedClient);
    std::vector<const ControlTemplate*> byOrder;
    for (const ControlTemplate& c : tmpl_.controls) byOrder.push_back(&c);
    size_t index = 0;
    // The first child is the top of the Z order, and for freshly created dialog children that walk
    // follows creation order. The n-th child can therefore be paired with the n-th template
    // control by index alone.
    for (HWND child = GetWindow(hwnd_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      ActualControl actual;
      actual.id = GetDlgCtrlID(child);
      wchar_t name[64] = {};
      GetClassNameW(child, name, 64);
      actual.className = name;
      actual.style = GetWindowLongW(child, GWL_STYLE);
      actual.exStyle = GetWindowLongW(child, GWL_EXSTYLE);
      GetWindowRect(child, &actual.rect);
      // GetWindowRect reports screen coordinates. A null source window means the screen, and the
      // count of 2 treats the RECT as its two corner points.
      MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&actual.rect), 2);
      // Extra children are still recorded, so the test reports a wrong count instead of this loop
      // reading past the template.
      if (index < byOrder.size()) {
        const ControlTemplate& t = *byOrder[index];
        // Windows converts the origin and the size separately, so the far edges follow the size.
        RECT units = {t.x, t.y, t.width, t.height};
        // Rounding makes the difference: with a base width of 6 pixels, x 5 and width 5 each go
        // from 7.5 to 8, so the right edge is 16, while converting the edge 10 directly would give
        // 15.
        MapDialogRect(hwnd_, &units);
        actual.expected = {units.left, units.top, units.left + units.right, units.top + units.bottom};
      }
      seen.controls.push_back(actual);
      ++index;
    }
    // Ending the dialog during WM_INITDIALOG destroys it before it is shown, so the test needs no
    // user. IDOK tells the caller that the inspection ran to its end.
    EndDialog(hwnd_, IDOK);
    return true;
  }
  void HandleCommand(int) override {}
  bool HandleMessage(unsigned, uintptr_t, intptr_t, intptr_t*) override { return false; }
  void HandlePaint(bool) override {}

 private:
  const DialogTemplate& tmpl_;
  HWND hwnd_ = nullptr;
};

// Push buttons, check boxes, radio buttons and group boxes are all of the Win32 class "button" and
// differ only in their style, so they share the default branch. Names are in lower case to match
// BaseClass.
std::wstring ExpectedClass(ControlKind kind) {
  switch (kind) {
    case ControlKind::kEdit:
      return L"edit";
    case ControlKind::kStatic:
      return L"static";
    case ControlKind::kProgress:
      return L"msctls_progress32";
    default:
      return L"button";
  }
}

// Windows may report a versioned class ("6.0.0.0!Button"); only the name after '!' counts.
std::wstring BaseClass(const std::wstring& name) {
  std::wstring base = name.substr(name.find(L'!') == std::wstring::npos ? 0 : name.find(L'!') + 1);
  for (wchar_t& c : base) c = static_cast<wchar_t>(towlower(c));
  return base;
}

// -1 marks kinds that are not buttons. Zero could not serve, because BS_PUSHBUTTON is itself 0.
LONG ExpectedButtonType(ControlKind kind) {
  switch (kind) {
    case ControlKind::kPushButton:
      return BS_PUSHBUTTON;
    case ControlKind::kDefPushButton:
      return BS_DEFPUSHBUTTON;
    case ControlKind::kAutoCheckBox:
      return BS_AUTOCHECKBOX;
    case ControlKind::kAutoRadioButton:
      return BS_AUTORADIOBUTTON;
    case ControlKind::kGroupBox:
      return BS_GROUPBOX;
    default:
      return -1;
  }
}

// The checks narrow as they go: the first three apply to each kind, the border to all but progress
// bars, and the rest to edits. Low style bits mean different things in each class; ES_MULTILINE is
// 4, for example, and that bit is also part of the group box type 7.
void ExpectStyleBits(const ControlTemplate& t, const ActualControl& a) {
  const auto has = [&](unsigned bit) { return (t.style & bit) != 0; };
  EXPECT_EQ(has(qrv::kStyleGroup), (a.style & WS_GROUP) != 0) << "WS_GROUP";
  EXPECT_EQ(has(qrv::kStyleTabStop), (a.style & WS_TABSTOP) != 0) << "WS_TABSTOP";
  EXPECT_EQ(has(qrv::kStyleVScroll), (a.style & WS_VSCROLL) != 0) << "WS_VSCROLL";
  // A progress bar draws its own frame and drops WS_BORDER when it is created.
  if (t.kind == ControlKind::kProgress) return;
  // Dialogs may trade an edit's WS_BORDER for the sunken client edge.
  const bool border = (a.style & WS_BORDER) != 0 || (a.exStyle & WS_EX_CLIENTEDGE) != 0;
  EXPECT_EQ(has(qrv::kStyleBorder), border) << "border";
  if (t.kind != ControlKind::kEdit) return;
  EXPECT_EQ(has(qrv::kStyleMultiline), (a.style & ES_MULTILINE) != 0) << "ES_MULTILINE";
  EXPECT_EQ(has(qrv::kStyleAutoVScroll), (a.style & ES_AUTOVSCROLL) != 0) << "ES_AUTOVSCROLL";
  EXPECT_EQ(has(qrv::kStyleAutoHScroll), (a.style & ES_AUTOHSCROLL) != 0) << "ES_AUTOHSCROLL";
  EXPECT_EQ(has(qrv::kStylePassword), (a.style & ES_PASSWORD) != 0) << "ES_PASSWORD";
  EXPECT_EQ(has(qrv::kStyleReadOnly), (a.style & ES_READONLY) != 0) << "ES_READONLY";
}

struct DialogCase {
  int templateId;
  // Given by the test case, whereas the system menu is compared with the template's own field.
  bool appWindow;
};

class DialogTemplates : public testing::TestWithParam<DialogCase> {};

TEST_P(DialogTemplates, RealDialogMatchesTemplateData) {
  const DialogTemplate* tmpl = qrv::FindDialogTemplate(GetParam().templateId);
  ASSERT_NE(tmpl, nullptr);
  // The progress bar's window class must be registered before a dialog that contains one is
  // created.
  qrv::ws::InitCommonControls();
  Inspector inspector(*tmpl);
  // Blocks until the inspector ends the dialog, so seen is complete from here on.
  ASSERT_EQ(qrv::ws::RunModalDialog(tmpl->id, &inspector, nullptr), IDOK);
  const ActualDialog& seen = inspector.seen;

  // DS_SHELLFONT and WS_CAPTION each consist of two bits. Comparing with the whole mask fails when
  // just one of them is set, which a test against zero would miss.
  EXPECT_EQ(seen.style & DS_SHELLFONT, DS_SHELLFONT);
  EXPECT_EQ((seen.style & WS_SYSMENU) != 0, tmpl->systemMenu);
  EXPECT_EQ((seen.style & WS_CAPTION), WS_CAPTION);
  EXPECT_EQ((seen.exStyle & WS_EX_APPWINDOW) != 0, GetParam().appWindow);
  EXPECT_EQ(seen.client.right - seen.client.left, seen.expectedClient.right);
  EXPECT_EQ(seen.client.bottom - seen.client.top, seen.expectedClient.bottom);

  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(seen.controls.size(), tmpl->controls.size());
  for (size_t i = 0; i < tmpl->controls.size(); ++i) {
    const ControlTemplate& t = tmpl->controls[i];
    const ActualControl& a = seen.controls[i];
    SCOPED_TRACE("dialog " + std::to_string(tmpl->id) + " control #" + std::to_string(i) + " id " +
                 std::to_string(t.id));
    EXPECT_EQ(a.id, t.id) << "tab order";
    EXPECT_EQ(BaseClass(a.className), ExpectedClass(t.kind));
    const LONG buttonType = ExpectedButtonType(t.kind);
    if (buttonType >= 0) {
      EXPECT_EQ(a.style & BS_TYPEMASK, buttonType);
    }
    // Looks at the control's own style bit, since the dialog was not yet on screen when the styles
    // were read.
    EXPECT_NE(a.style & WS_VISIBLE, 0) << "every control is created visible";
    ExpectStyleBits(t, a);
    EXPECT_EQ(a.rect.left, a.expected.left);
    EXPECT_EQ(a.rect.top, a.expected.top);
    EXPECT_EQ(a.rect.right, a.expected.right);
    EXPECT_EQ(a.rect.bottom, a.expected.bottom);
  }
}

INSTANTIATE_TEST_SUITE_P(Win32, DialogTemplates,
                         testing::Values(DialogCase{IDD_MAIN, true}, DialogCase{IDD_WIFI, false}),
                         [](const testing::TestParamInfo<DialogCase>& info) {
                           // Test names must be unique within the suite. Every template other than
                           // IDD_MAIN is named WiFi, so a further case needs its own name here.
                           return info.param.templateId == IDD_MAIN ? std::string("Main") : std::string("WiFi");
                         });

}  // namespace
