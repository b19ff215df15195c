// Files and folders by wide Windows-style paths ("a\b.txt", "E:\logs"). Relative paths resolve
// against the current directory, the card root. The posix backend presents the card root as a
// drive root and maps paths to "/" here, at the file-system edge, and nowhere else.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrv::fs {

constexpr int kErrorAlreadyExists = 183;

// Owns a C stream and closes it on every way out.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A C stream opened by wide path; mode as for fopen ("rb", "wb", "r", ...). Null on failure.
FilePtr OpenFile(const std::wstring& path, const char* mode);
// Opens for reading, letting others read but not write meanwhile (share-deny-write).
FilePtr OpenShareDenyWrite(const std::wstring& path);
// Size in bytes, or -1 when the status cannot be had (missing, wildcards, any failure).
int64_t FileSize(const std::wstring& path);
// The same by UTF-8 path (a name as libcurl and the server's lists carry it); -1 for null.
int64_t FileSize(const char* utf8Path);
bool IsDirectory(const std::wstring& path);

bool GetCurrentDir(std::wstring* path);
bool SetCurrentDir(const std::wstring& path);
bool GetFullPath(const std::wstring& path, std::wstring* full);

// Makes `back` the current directory again when it goes out of scope, so a walk that entered a
// folder leaves it on every way out.
class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(std::wstring back) : back_(std::move(back)) {}
  ~CurrentDirGuard() { SetCurrentDir(back_); }
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

 private:
  std::wstring back_;
};

// 0 when created, kErrorAlreadyExists when it exists, another non-zero code otherwise.
int CreateDir(const std::wstring& path);
bool RemoveDir(const std::wstring& path);
bool DeleteFileAt(const std::wstring& path);
// Fails when `to` exists.
bool RenameFile(const std::wstring& from, const std::wstring& to);
// Moves `from` over `to`, replacing it in one step where the file system allows.
bool ReplaceFile(const std::wstring& from, const std::wstring& to);
bool CopyFileOver(const std::wstring& from, const std::wstring& to);
// Flushes the stream to the medium and closes it; false when any of it failed.
bool CommitAndClose(FilePtr file);

struct DirEntry {
  std::wstring name;
  bool isDirectory = false;
};
// The entries of the current directory that match `pattern` ("*.*" matches every entry,
// "." and ".." included), in the file system's order. False when the listing cannot start.
bool ListDirectory(const std::wstring& pattern, std::vector<DirEntry>* entries);

// Takes the current directory as the card root from now on (posix; Windows has real drives).
// Tests call it after entering a fresh card folder.
void AdoptCurrentDirAsCardRoot();

// The path as the C library and libcurl of this build take it (UTF-8; on Windows the
// system's own form). Used where an 8-bit file name must be handed to a library.
std::string NativePath(const std::wstring& path);

}  // namespace qrv::fs
