// Where uploaded logs are written: folders below logs/ are opened one name at a time, never
// through a link, so a link planted in the tree cannot send a file elsewhere.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qrv::server {

// An open folder; closes itself.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(other.Release()) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  ~FolderHandle();
  int Fd() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Opens `path` below `parent` ('/'-separated components, each already checked by the caller),
// creating missing folders; fails on a link, a non-folder or any other error, setting errno.
FolderHandle OpenFolderBelow(int parent, std::string_view path);

// logs/<serial> below the repository, created when missing. logs/ itself is the operator's and
// may be a link; nothing below it may be.
FolderHandle OpenDeviceLogs(const std::filesystem::path& root, std::string_view serial);

// A new file in `folder` under a random ".upload-" name that did not exist; -1 on failure.
int CreateTemporary(int folder, std::string* name);

// The n-th name tried for an upload named `name`: the name itself for 1, then "<stem>~<n><ext>"
// ("app.log", "app~2.log", "app~3.log"), so a later upload of a name never replaces an earlier one.
std::string NumberedName(const std::string& name, int n);

// logs/<serial>/<path> of an indexed upload, reached without following a link and without
// creating anything: opened for reading (-1 when missing, errno set), or removed (true when it is
// gone, also when it already was).
int OpenStoredLog(const std::filesystem::path& root, std::string_view serial, std::string_view path);
bool RemoveStoredLog(const std::filesystem::path& root, std::string_view serial, std::string_view path);

}  // namespace qrv::server
