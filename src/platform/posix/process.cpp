// posix backend: the running process (executable, command line, clock, language, the desktop's
// opener for files).
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"

extern char** environ;

namespace qrv::proc {

namespace {

std::mutex g_wordsMutex;
std::vector<std::wstring> g_words;

// The first directory of PATH that holds an executable `name`, or empty.
std::string FindOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

std::wstring ModulePath() {
  std::string buffer(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  std::string name = "qrv-i";
  if (length > 0) {
    buffer.resize(static_cast<size_t>(length));
    name = buffer.substr(buffer.find_last_of('/') + 1);
  }
  return L"C:\\" + Utf8ToWide(name);
}

std::vector<std::wstring> CommandLineWords() {
  std::lock_guard<std::mutex> lock(g_wordsMutex);
  return g_words;
}

void SetCommandLineWords(std::vector<std::wstring> words) {
  std::lock_guard<std::mutex> lock(g_wordsMutex);
  g_words = std::move(words);
}

namespace {

// Where the opener's own output goes: desktop openers report every handler they try on standard
// error, which would land over the console's hint line. Appended to, in the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state); -1 when it cannot be had.
int OpenOpenerLog(const std::string& target) {
  std::string folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.local/state";
  } else {
    return -1;
  }
  folder += "/qrv-i";
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = folder.find('/', slash + 1);
    mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  const std::string path = folder + "/opener.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string header = "xdg-open " + target + "\n";
  if (write(fd, header.data(), header.size()) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Only files are opened here; nothing is started with parameters, since no program copy can be
// checked on this system.
bool ShellOpen(const std::wstring& file, const std::wstring& parameters) {
  if (file.empty() || !parameters.empty()) return false;
  const std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) return false;
  std::string target = fs::NativePath(file);
  // A name starting with '-' must not be taken for an option.
  if (target.empty() || target[0] != '/') target.insert(0, "./");
  SpawnActions actions;
  if (!actions.Ok()) return false;
  // The terminal belongs to the console front end.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  const int log = OpenOpenerLog(target);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), log, 1);
    posix_spawn_file_actions_adddup2(actions.get(), log, 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  char* argv[] = {const_cast<char*>("xdg-open"), target.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, opener.c_str(), actions.get(), nullptr, argv, environ);
  if (log >= 0) close(log);
  if (spawned != 0) return false;
  // Reaped in the background so the opener never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void SleepMs(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

uint64_t TickCount64() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

uint16_t UserDefaultUILanguage() {
  constexpr uint16_t kJapanese = 1041;
  constexpr uint16_t kEnglishUs = 1033;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == 0) continue;
    return std::strncmp(value, "ja", 2) == 0 ? kJapanese : kEnglishUs;
  }
  return kEnglishUs;
}

bool RunsAsCardProgram() { return false; }

}  // namespace qrv::proc
