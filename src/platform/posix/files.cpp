// posix backend: files and folders. The card root (the directory current at start) is shown to
// the program as the drive root "C:\"; Windows paths become posix paths here and nowhere else.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <mutex>

#include "platform/text.h"

namespace qrv::fs {

namespace {

constexpr wchar_t kCardDrive[] = L"C:\\";
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorGenFailure = 31;

bool IsSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

// An empty result means the directory could not be read, which includes a path that does not fit
// the buffer. Callers test for that.
std::string ReadCwd() {
  std::string buffer(4096, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// The mutex guards `path`, which AdoptCurrentDirAsCardRoot can replace while other threads
// translate paths.
struct CardRoot {
  std::mutex mutex;
  std::string path = ReadCwd();
};

// A function-local static is built on first use, so it is ready even if another file's static
// initialisation asks for it first.
CardRoot& Root() {
  static CardRoot root;
  return root;
}

// Taken during static initialisation, before anything can change the current directory.
[[maybe_unused]] const bool kRootCaptured = (Root(), true);

std::string RootPath() {
  CardRoot& root = Root();
  std::lock_guard<std::mutex> lock(root.mutex);
  return root.path;
}

// "C:\...", "C:/...", or a path that starts at the current drive's root ("\x").
bool IsDriveAbsolute(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return true;
  // Only a backslash counts here. ToNative and GetFullPath have already dealt with a leading "/",
  // which marks a posix path.
  return !path.empty() && path[0] == L'\\';
}

bool HasDriveLetter(const std::wstring& path) { return path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]); }

// The components below the drive root, with "." dropped and ".." clamped at the root, as
// Windows resolves them.
std::vector<std::wstring> NormalizedComponents(const std::wstring& rest) {
  // Works on text alone, without looking at the disk: "\a\.\b\..\c" gives "a" and "c", and "..\x"
  // gives "x". Empty parts from doubled or trailing separators vanish, so a caller that cares
  // about a trailing one must note it first.
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::wstring part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// The letter itself is not kept, so "D:\x" and "C:\x" both end up below the one card root.
std::wstring AfterDrive(const std::wstring& path) {
  if (HasDriveLetter(path)) return path.substr(2);
  return path;
}

std::string JoinUnderRoot(const std::vector<std::wstring>& parts) {
  std::string native = RootPath();
  // A root of "/" already ends in the separator and must not get a second one.
  if (native.empty() || native.back() != '/') native += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) native += '/';
    native += WideToUtf8(parts[i]);
  }
  // With no components the result is the root itself: "/card/" becomes "/card", while "/" stays as
  // it is.
  if (parts.empty() && native.size() > 1) native.pop_back();
  return native;
}

// "." and ".." are left for the kernel to resolve, so this is no way to keep a path inside the
// card root.
std::string SlashesOnly(const std::wstring& path) {
  std::string native = WideToUtf8(path);
  for (char& ch : native) {
    if (ch == '\\') ch = '/';
  }
  return native;
}

// Gives "C:\..." inside the card root, the plain posix path outside it, and an empty string if the
// directory can't be read. `insideCard` tells the callers which form they got.
std::wstring CurrentDirWindowsForm(bool* insideCard) {
  const std::string cwd = ReadCwd();
  const std::string root = RootPath();
  *insideCard = false;
  if (cwd.empty()) return {};
  if (cwd == root) {
    *insideCard = true;
    return kCardDrive;
  }
  // The slash at the end of the prefix keeps "/card2" from passing as a folder inside "/card".
  const std::string prefix = root == "/" ? root : root + "/";
  if (cwd.compare(0, prefix.size(), prefix) != 0) return Utf8ToWide(cwd);
  *insideCard = true;
  std::wstring rest = Utf8ToWide(cwd.substr(prefix.size()));
  for (wchar_t& ch : rest) {
    if (ch == L'/') ch = L'\\';
  }
  // With root "/card", "/card/a/b" becomes "C:\a\b"; kCardDrive brings the first backslash.
  return kCardDrive + rest;
}

// The one translation every file operation here goes through. An empty result stands for "no
// path", which callers turn into their own failure value. The order of the tests matters: a path
// starting with "/" is already native and passes unchanged.
std::string ToNative(const std::wstring& path) {
  if (path.empty()) return {};
  if (path[0] == L'/') return WideToUtf8(path);
  if (IsDriveAbsolute(path)) return JoinUnderRoot(NormalizedComponents(AfterDrive(path)));
  // "C:name" is relative to the drive's current directory, which is the current directory.
  const std::wstring relative = HasDriveLetter(path) ? path.substr(2) : path;
  // The search is for the two characters anywhere, so "a..b" also takes the longer way below; it
  // is an ordinary component there and survives intact.
  if (relative.find(L"..") == std::wstring::npos) return SlashesOnly(relative);
  // ".." must stop at the card root as it stops at a drive root on Windows.
  bool insideCard = false;
  const std::wstring cwd = CurrentDirWindowsForm(&insideCard);
  if (!insideCard) return SlashesOnly(relative);
  // In "/card/a", "..\..\x" becomes "\a\..\..\x": the first ".." removes "a", the second finds
  // nothing to remove, and the result is "/card/x".
  return JoinUnderRoot(NormalizedComponents(AfterDrive(cwd) + L"\\" + relative));
}

std::wstring JoinWindows(const std::vector<std::wstring>& parts, bool trailingSeparator) {
  std::wstring full = kCardDrive;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) full += L'\\';
    full += parts[i];
  }
  // The bare root already ends in a backslash, so it gets no second one.
  if (trailingSeparator && !parts.empty()) full += L'\\';
  return full;
}

// Case is ignored and "?" takes exactly one character. The whole name must be used up for a match.
bool MatchesPattern(const wchar_t* pattern, const wchar_t* name) {
  while (*pattern != 0) {
    if (*pattern == L'*') {
      while (*pattern == L'*') ++pattern;
      if (*pattern == 0) return true;
      // Tries the rest of the pattern at each later position: for "a*c" and "abcc" the first "c"
      // fails because a character is left over, and the second fits. The end of the name need not
      // be tried, since what follows the stars needs at least one character.
      for (const wchar_t* rest = name; *rest != 0; ++rest) {
        if (MatchesPattern(pattern, rest)) return true;
      }
      return false;
    }
    if (*name == 0) return false;
    if (*pattern != L'?' && std::towlower(*pattern) != std::towlower(*name)) return false;
    ++pattern;
    ++name;
  }
  return *name == 0;
}

// Owns the DIR and closes it on every way out; a null from a failed opendir is allowed. Copying is
// off, as two owners would close it twice.
class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now so a failure of close itself can be seen.
  bool Close() {
    // The member is cleared first so that the destructor does not close the number again, even if
    // close reports an error. By then another thread could have been given the same number.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take only part of the data, so the loop moves on by what was accepted. An interrupted
// call is repeated; a result of 0 counts as failure, which also rules out spinning forever.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// A text-mode read as the Windows C run-time gives it: CR LF arrives as LF. Rewinding works;
// other seeks are refused.
ssize_t TextRead(void* cookie, char* buffer, size_t size) {
  FILE* raw = static_cast<FILE*>(cookie);
  size_t count = 0;
  // Keeps reading until the buffer is full or the input ends, since returning 0 tells stdio that
  // the file is over.
  while (count < size) {
    const int ch = getc(raw);
    if (ch == EOF) break;
    if (ch == '\r') {
      // The look-ahead goes through the raw stream, so a pair is recognised even when its "\n"
      // lies beyond this call's `size`. In "\r\r\n" the first "\r" is kept, the second is pushed
      // back, and the result is "\r\n".
      const int next = getc(raw);
      if (next == '\n') {
        buffer[count++] = '\n';
        continue;
      }
      if (next != EOF) ungetc(next, raw);
    }
    buffer[count++] = static_cast<char>(ch);
  }
  // An error after some bytes still delivers those bytes; only an empty-handed call reports it.
  if (count == 0 && ferror(raw)) return -1;
  return static_cast<ssize_t>(count);
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
  // Positions in the converted text do not match those in the raw file once a "\r" has been
  // dropped. Only the start is the same in both.
  if (*offset != 0 || whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  return fseek(static_cast<FILE*>(cookie), 0, SEEK_SET);
}

int TextClose(void* cookie) { return fclose(static_cast<FILE*>(cookie)); }

FILE* OpenTextForReading(const std::string& native) {
  FILE* raw = fopen(native.c_str(), "rb");
  if (raw == nullptr) return nullptr;
  cookie_io_functions_t functions{};
  functions.read = TextRead;
  functions.seek = TextSeek;
  functions.close = TextClose;
  FILE* text = fopencookie(raw, "r", functions);
  // Once fopencookie succeeds, the text stream owns `raw` and TextClose closes it. On failure
  // nobody else would.
  if (text == nullptr) fclose(raw);
  return text;
}

}  // namespace

std::string NativePath(const std::wstring& path) { return ToNative(path); }

// Moves what "C:\" means for every later translation. If the directory can't be read, the old root
// stays.
void AdoptCurrentDirAsCardRoot() {
  const std::string cwd = ReadCwd();
  if (cwd.empty()) return;
  CardRoot& root = Root();
  std::lock_guard<std::mutex> lock(root.mutex);
  root.path = cwd;
}

FilePtr OpenFile(const std::wstring& path, const char* mode) {
  // The C library here knows no text mode; reading one is emulated, writing is left binary.
  std::string posixMode;
  // "rt" and "r" both become "r" and get the CR LF conversion; "rb" keeps its "b" and goes
  // straight to fopen.
  for (const char* ch = mode; *ch != 0; ++ch) {
    if (*ch != 't') posixMode += *ch;
  }
  const std::string native = ToNative(path);
  if (native.empty()) return nullptr;
  if (posixMode == "r") return FilePtr(OpenTextForReading(native));
  return FilePtr(fopen(native.c_str(), posixMode.c_str()));
}

FilePtr OpenShareDenyWrite(const std::wstring& path) { return OpenFile(path, "rb"); }

int64_t FileSize(const std::wstring& path) {
  // Posix allows these characters in file names, so without the test a search pattern could hit a
  // real file.
  if (path.find_first_of(L"*?") != std::wstring::npos) return -1;
  const std::string native = ToNative(path);
  struct stat st {};
  if (native.empty() || stat(native.c_str(), &st) != 0) return -1;
  // Windows reports a folder's size as 0.
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool IsDirectory(const std::wstring& path) {
  const std::string native = ToNative(path);
  struct stat st {};
  if (native.empty() || stat(native.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// `path` is written only on success. Outside the card root it receives a posix path with forward
// slashes.
bool GetCurrentDir(std::wstring* path) {
  bool insideCard = false;
  std::wstring current = CurrentDirWindowsForm(&insideCard);
  if (current.empty()) return false;
  *path = std::move(current);
  return true;
}

// The current directory belongs to the whole process, so this shifts relative paths for all
// threads. The card root stays where it is.
bool SetCurrentDir(const std::wstring& path) {
  const std::string native = ToNative(path);
  if (native.empty()) return false;
  return chdir(native.c_str()) == 0;
}

// Pure text work apart from reading the current directory: the path need not exist, and success
// says nothing about that.
bool GetFullPath(const std::wstring& path, std::wstring* full) {
  if (path.empty()) return false;
  if (path[0] == L'/') {
    *full = path;
    return true;
  }
  // Must be noted before the split into components, which loses it: "\a\b\" should come back as
  // "C:\a\b\".
  const bool trailing = IsSeparator(path.back());
  if (IsDriveAbsolute(path)) {
    *full = JoinWindows(NormalizedComponents(AfterDrive(path)), trailing);
    return true;
  }
  bool insideCard = false;
  const std::wstring cwd = CurrentDirWindowsForm(&insideCard);
  if (cwd.empty()) return false;
  const std::wstring relative = HasDriveLetter(path) ? path.substr(2) : path;
  // Outside the card there is no drive root to stop at, so the parts are just joined with slashes
  // and any ".." remains in the result.
  if (!insideCard) {
    std::wstring joined = cwd;
    if (joined.back() != L'/') joined += L'/';
    for (wchar_t ch : relative) joined += ch == L'\\' ? L'/' : ch;
    *full = joined;
    return true;
  }
  *full = JoinWindows(NormalizedComponents(AfterDrive(cwd) + L"\\" + relative), trailing);
  return true;
}

// Returns 0 or a Windows error code. kErrorAlreadyExists also comes back when a file, not a
// folder, has the name.
int CreateDir(const std::wstring& path) {
  const std::string native = ToNative(path);
  if (native.empty()) return kErrorPathNotFound;
  if (mkdir(native.c_str(), 0777) == 0) return 0;
  if (errno == EEXIST) return kErrorAlreadyExists;
  if (errno == ENOENT || errno == ENOTDIR) return kErrorPathNotFound;
  if (errno == EACCES || errno == EPERM || errno == EROFS) return kErrorAccessDenied;
  return kErrorGenFailure;
}

bool RemoveDir(const std::wstring& path) {
  const std::string native = ToNative(path);
  // rmdir removes empty folders only, so contents are never lost here.
  return !native.empty() && rmdir(native.c_str()) == 0;
}

bool DeleteFileAt(const std::wstring& path) {
  const std::string native = ToNative(path);
  struct stat st {};
  // lstat looks at a symbolic link itself, as unlink does. A link whose target is gone can
  // therefore still be deleted.
  if (native.empty() || lstat(native.c_str(), &st) != 0) return false;
  // A file without write permission stands for a read-only file, which Windows refuses to delete.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;
  return unlink(native.c_str()) == 0;
}

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  const std::string source = ToNative(from);
  const std::string target = ToNative(to);
  if (source.empty() || target.empty()) return false;
  // A plain rename would silently replace an existing target; with this flag the kernel checks and
  // moves in one step.
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two codes mean that the flag is unsupported. Others, such as EEXIST for a taken
  // name, are the final answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: check, then move.
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) return false;
  return rename(source.c_str(), target.c_str()) == 0;
}

bool ReplaceFile(const std::wstring& from, const std::wstring& to) {
  const std::string source = ToNative(from);
  const std::string target = ToNative(to);
  if (source.empty() || target.empty()) return false;
  // rename swaps an existing target in one step, so readers see the old file or the new one. It
  // fails if the two lie on different file systems.
  return rename(source.c_str(), target.c_str()) == 0;
}

bool CopyFileOver(const std::wstring& from, const std::wstring& to) {
  const std::string source = ToNative(from);
  const std::string target = ToNative(to);
  if (source.empty() || target.empty()) return false;
  FdCloser in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Checked before the target is opened, because O_TRUNC empties it at once; a missing or
  // unsuitable source must leave it untouched.
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The source's permission bits, less the umask, apply only if the file is created; an existing
  // target keeps its own. A failure further down leaves a partly written target behind.
  FdCloser out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return false;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!WriteAll(out.get(), buffer, static_cast<size_t>(got))) return false;
  }
  // Some file systems report a failed write only at close, so its result decides the outcome.
  return out.Close();
}

bool CommitAndClose(FilePtr owned) {
  if (!owned) return false;
  // Ownership is released because fclose is called by hand below to get its result; otherwise the
  // stream would be closed twice.
  FILE* file = owned.release();
  bool ok = fflush(file) == 0;
  // fflush has to come first: fsync only covers what has already left the stdio buffer for the
  // kernel. The file is closed even if either step fails.
  if (ok) ok = fsync(fileno(file)) == 0;
  const bool closed = fclose(file) == 0;
  return ok && closed;
}

bool ListDirectory(const std::wstring& pattern, std::vector<DirEntry>* entries) {
  entries->clear();
  const size_t cut = pattern.find_last_of(L"\\/");
  // The folder keeps its separator: "logs\*.txt" splits into "logs\" and "*.txt". For "\*" that
  // leaves "\", the card root, instead of an empty path.
  std::wstring folder = cut == std::wstring::npos ? std::wstring(L".") : pattern.substr(0, cut + 1);
  const std::wstring namePattern = cut == std::wstring::npos ? pattern : pattern.substr(cut + 1);
  if (namePattern.empty()) return false;
  const std::string native = folder == L"." ? std::string(".") : ToNative(folder);
  DirCloser dir(opendir(native.c_str()));
  // An empty native path fails in opendir as well, so `native` has a last character to look at
  // below.
  if (dir.get() == nullptr) return false;
  // "*.*" means every entry, names without a dot included, as on Windows.
  const std::wstring effective = namePattern == L"*.*" ? std::wstring(L"*") : namePattern;
  // readdir also yields "." and "..", which are not filtered out, so a pattern such as "*" returns
  // them too.
  for (dirent* entry = readdir(dir.get()); entry != nullptr; entry = readdir(dir.get())) {
    const std::wstring name = Utf8ToWide(entry->d_name);
    if (!MatchesPattern(effective.c_str(), name.c_str())) continue;
    DirEntry item;
    item.name = name;
    if (entry->d_type == DT_DIR) {
      item.isDirectory = true;
    } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      const std::string full = native + (native.back() == '/' ? "" : "/") + entry->d_name;
      // Needed where d_type does not settle it: stat follows a link, so a link to a folder counts
      // as a folder and one with no target does not.
      item.isDirectory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back(std::move(item));
  }
  return true;
}

}  // namespace qrv::fs
