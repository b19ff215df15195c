// The Linux program: main() and the console front end. The status box is echoed to stdout as it
// grows; on a terminal, typed keys press the buttons of the dialog on screen, and a field's key
// followed by a value on the next line changes that edit control, check box or radio group, and
// Ctrl-D ends the program as Exit does.
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/posix/console.h"
#include "platform/dialog_template.h"
#include "platform/posix/headless.h"
#include "platform/process.h"
#include "platform/text.h"
#include "resources/dialog_templates.h"
#include "resources/resource.h"
#include "shell/brisk_app.h"

namespace qrv {

namespace {

std::mutex g_outMutex;
console::Writer g_writer;
std::string g_lastHint;

// The dialog whose modal loop last ran empty: the one on screen.
std::mutex g_screenMutex;
WindowHandle g_screenWindow = nullptr;

// The terminal's next line goes to a waiting Save As prompt rather than to the buttons.
std::mutex g_promptMutex;
std::condition_variable g_promptCv;
bool g_promptWaiting = false;
bool g_promptAnswered = false;
bool g_inputEnded = false;
std::string g_promptLine;

// Ctrl-D was typed: Exit is pressed as soon as the main dialog offers it.
std::atomic<bool> g_exitPending{false};

void Write(const std::string& bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

bool IsMainDialog(WindowHandle window) { return headless::TemplateIdOf(window) == IDD_MAIN; }

constexpr char kExitWhenOnOffer[] = "Ctrl-D: the program ends once Exit is on offer again";
// Without a terminal no key can ever press a button, and the window would wait for ever.
constexpr char kNoTerminal[] =
    "qrv-i: standard input is not a terminal, so no key can press a button; to update without one, run \"qrv-i "
    "b\"\n";

void OnTextChanged(WindowHandle window, int id, const std::wstring& text, bool appended) {
  if (id != IDC_STATUS || !IsMainDialog(window)) return;
  std::lock_guard<std::mutex> lock(g_outMutex);
  Write(appended ? g_writer.Append(text) : g_writer.Status(text));
}

void ShowHint(WindowHandle window, bool always) {
  const auto buttons = console::HintButtons(window);
  std::string hint = console::HintLine(buttons);
  const std::string fields = console::FieldLine(console::HintFields(window, buttons));
  if (!fields.empty()) hint += (hint.empty() ? "" : "\n") + fields;
  if (!hint.empty()) hint += "  " + std::string(console::kKeyThenEnter);
  std::lock_guard<std::mutex> lock(g_outMutex);
  if (hint == g_lastHint && !always) return;
  g_lastHint = hint;
  if (!hint.empty()) Write(g_writer.Line(hint));
}

// Presses Exit for a Ctrl-D typed earlier, once, when `window` offers it.
bool PressPendingExit(WindowHandle window) {
  if (!g_exitPending.load() || window == nullptr || !IsMainDialog(window)) return false;
  if (!ws::IsItemVisible(window, IDC_EXIT) || !ws::IsItemEnabled(window, IDC_EXIT)) return false;
  if (!g_exitPending.exchange(false)) return false;
  headless::PostClick(window, IDC_EXIT);
  return true;
}

// Whenever the dialog on screen settles with other buttons or values on offer, say which keys work.
void OnIdle(WindowHandle window) {
  {
    std::lock_guard<std::mutex> lock(g_screenMutex);
    g_screenWindow = window;
  }
  if (PressPendingExit(window)) return;
  ShowHint(window, false);
}

// Message boxes go to stderr; on a shared terminal they start on a line of their own.
int ShowMessageBox(const std::wstring& text, unsigned) {
  const std::string line = headless::MessageLine(text);
  std::lock_guard<std::mutex> lock(g_outMutex);
  Write(g_writer.Line("", false));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kIdOk;
}

bool ReadPromptLine(const std::string& prompt, std::string* line) {
  {
    std::lock_guard<std::mutex> lock(g_outMutex);
    Write(g_writer.Line(prompt, false));
  }
  std::unique_lock<std::mutex> lock(g_promptMutex);
  if (g_inputEnded) return false;
  g_promptWaiting = true;
  g_promptAnswered = false;
  g_promptCv.wait(lock, [] { return g_promptAnswered || g_inputEnded; });
  g_promptWaiting = false;
  if (!g_promptAnswered) return false;
  *line = g_promptLine;
  {
    std::lock_guard<std::mutex> out(g_outMutex);
    g_writer.MarkLineStart();
  }
  return true;
}

bool HandToPrompt(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_promptMutex);
  if (!g_promptWaiting || g_promptAnswered) return false;
  g_promptLine = line;
  g_promptAnswered = true;
  g_promptCv.notify_all();
  return true;
}

// A field's key was typed: its value comes on the next line and reaches the control as the user's
// typing or click would, so the dialog's own data exchange and checks see it.
bool EditField(WindowHandle window, const console::HintField& field) {
  // A password is not shown as it is typed, as the dialog's box would not show it; the echo is
  // off before the prompt asks for it.
  termios saved{};
  const bool hidden = field.secret && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hidden) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  {
    std::lock_guard<std::mutex> lock(g_outMutex);
    Write(g_writer.Line(console::FieldPrompt(field), false));
  }
  std::string value;
  const bool read = static_cast<bool>(std::getline(std::cin, value));
  if (hidden) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    Write("\n");
  }
  if (!read) return false;
  {
    std::lock_guard<std::mutex> lock(g_outMutex);
    g_writer.MarkLineStart();
  }
  const console::FieldChange change = console::ParseFieldValue(field, value);
  if (change.type) headless::PostType(window, field.ids.front(), change.text);
  if (change.clickId != 0) headless::PostClick(window, change.clickId);
  if (!change.type && change.clickId == 0) ShowHint(window, true);
  return true;
}

void ReadKeys() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (HandToPrompt(line)) continue;
    WindowHandle window = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_screenMutex);
      window = g_screenWindow;
    }
    if (window == nullptr) continue;
    const auto buttons = console::HintButtons(window);
    const auto fields = console::HintFields(window, buttons);
    const console::Input input = console::ParseInput(line, buttons, fields);
    if (input.kind == console::InputKind::kField && !EditField(window, fields[input.id])) break;
    if (input.kind == console::InputKind::kEnter) headless::PostKey(window, headless::Key::kEnter);
    if (input.kind == console::InputKind::kEscape) headless::PostKey(window, headless::Key::kEscape);
    if (input.kind == console::InputKind::kClick) headless::PostClick(window, input.id);
    if (input.kind == console::InputKind::kNone) {
      std::lock_guard<std::mutex> lock(g_outMutex);
      Write(g_writer.Line(console::UnknownKeyLine(line)));
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_promptMutex);
    g_inputEnded = true;
    g_promptCv.notify_all();
  }
  // End of input on the terminal is Ctrl-D: the program ends as Exit ends it, at once when Exit
  // is on offer, else as soon as the update or download that holds it back has ended.
  g_exitPending = true;
  WindowHandle window = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_screenMutex);
    window = g_screenWindow;
  }
  if (!PressPendingExit(window) && g_exitPending.load()) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    Write(g_writer.Line(kExitWhenOnOffer));
  }
}

// Never returns: it ends the process itself.
[[noreturn]] void RunConsoleProgram(int argc, char** argv) {
  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(Utf8ToWide(argv[i]));
  proc::SetCommandLineWords(words);
  ws::SetDialogTemplateLookup(FindDialogTemplate);

  headless::SetTextObserver(OnTextChanged);
  ws::SetMessageBoxHook(ShowMessageBox);
  // A batch run takes no keys: it closes by itself.
  const bool batch = ReadBriskCommandLine().m_bBatch != 0;
  const bool terminal = isatty(STDIN_FILENO) != 0;
  if (!terminal && !batch) {
    std::fputs(kNoTerminal, stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (terminal && !batch) {
    headless::SetIdleObserver(OnIdle);
    headless::SetLineReader(ReadPromptLine);
    std::thread(ReadKeys).detach();
  }

  const int code = RunBriskApplication();
  {
    std::lock_guard<std::mutex> lock(g_outMutex);
    Write(g_writer.Line("", false));
  }
  // Only the output streams: flushing all of them would take standard input's lock, which the
  // key reader holds while it waits for a line, and Exit would then never end the program.
  std::fflush(stdout);
  std::fflush(stderr);
  // A worker or the key reader may still run; ending here keeps them from meeting torn-down
  // statics, as the process ending with its window does on Windows.
  std::_Exit(code);
}

}  // namespace

}  // namespace qrv

int main(int argc, char** argv) { qrv::RunConsoleProgram(argc, argv); }
