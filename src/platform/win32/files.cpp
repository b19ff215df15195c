// Win32 files and folders: the wide C run-time and Win32 file calls, paths passed through as given.
#include "platform/files.h"

#include <windows.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "platform/text.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; ours is the portable one.
#undef ReplaceFile

namespace qrv::fs {

namespace {

// Widens each char by itself, which suits ASCII mode strings such as "rb". A null mode gives an
// empty string.
std::wstring WideMode(const char* mode) {
  std::wstring wide;
  for (const char* p = mode; p != nullptr && *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(*p));
  return wide;
}

}  // namespace

FilePtr OpenFile(const std::wstring& path, const char* mode) {
  const std::wstring wideMode = WideMode(mode);
  return FilePtr(_wfopen(path.c_str(), wideMode.c_str()));
}

// Other openers may still read the file while this handle is open, but may not write to it.
FilePtr OpenShareDenyWrite(const std::wstring& path) { return FilePtr(_wfsopen(path.c_str(), L"rb", _SH_DENYWR)); }

// Returns -1 when the path cannot be examined, which keeps failure distinct from an empty file's
// 0. The 64-bit call handles sizes beyond 2 GB.
int64_t FileSize(const std::wstring& path) {
  struct _stat64 status = {};
  if (_wstat64(path.c_str(), &status) != 0) return -1;
  return status.st_size;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool GetCurrentDir(std::wstring* path) {
  // With no buffer the call returns the size needed including the terminator; the second call
  // returns the length without it.
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return false;
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, buffer.data());
  // A length of at least `needed` means the directory changed to a longer one between the two
  // calls, so the buffer holds no usable path.
  if (length == 0 || length >= needed) return false;
  buffer.resize(length);
  *path = buffer;
  return true;
}

bool SetCurrentDir(const std::wstring& path) { return SetCurrentDirectoryW(path.c_str()) != FALSE; }

// Sizes and fills its buffer in two calls as GetCurrentDir does. The path is resolved by text
// alone, so success does not show that the file exists.
bool GetFullPath(const std::wstring& path, std::wstring* full) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  buffer.resize(length);
  *full = buffer;
  return true;
}

int CreateDir(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  const DWORD error = GetLastError();
  // Zero is reserved for success, so a failure that left no error code becomes -1. An existing
  // folder comes back as ERROR_ALREADY_EXISTS.
  return error == 0 ? -1 : static_cast<int>(error);
}

bool RemoveDir(const std::wstring& path) { return RemoveDirectoryW(path.c_str()) != FALSE; }

bool DeleteFileAt(const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  // Without flags the move fails if `to` already exists, and a file is not moved to another
  // volume; ReplaceFile is the one that overwrites.
  return MoveFileExW(from.c_str(), to.c_str(), 0) != FALSE;
}

bool ReplaceFile(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool CopyFileOver(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool CommitAndClose(FilePtr owned) {
  if (!owned) return false;
  // Ownership is taken from the pointer so that the fclose below is the only close.
  FILE* file = owned.release();
  // The order matters: fflush hands the C buffer to Windows, and only then can _commit force it to
  // disk. The file is closed even when either fails, and success needs all three.
  bool ok = fflush(file) == 0;
  if (ok) ok = _commit(_fileno(file)) == 0;
  const bool closed = fclose(file) == 0;
  return ok && closed;
}

bool ListDirectory(const std::wstring& pattern, std::vector<DirEntry>* entries) {
  WIN32_FIND_DATAW data = {};
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  // FindFirstFileW has already filled in the first match, so it is stored before the next is asked
  // for. Entries are appended to what the caller holds, and "." and ".." are not filtered out.
  do {
    entries->push_back({data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

// Windows has real drives: the card root is whatever the current directory's drive is.
void AdoptCurrentDirAsCardRoot() {}

// libcurl is built with UNICODE, so it takes UTF-8 names and opens them through the wide calls.
std::string NativePath(const std::wstring& path) { return WideToUtf8(path); }

}  // namespace qrv::fs
