// Win32 backend: a read-only view of a file held open with writers and deleters shut out.
#include "platform/mapped_file.h"

#include <windows.h>

namespace qrv::fs {

MappedFile::~MappedFile() { Close(); }

bool MappedFile::Open(const std::wstring& path) {
  Close();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    return false;
  }
  file_ = file;
  size_ = static_cast<size_t>(size.QuadPart);
  if (size_ == 0) return true;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    Close();
    return false;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  // The view keeps the mapping object alive.
  CloseHandle(mapping);
  if (view == nullptr) {
    Close();
    return false;
  }
  view_ = view;
  data_ = static_cast<const unsigned char*>(view);
  return true;
}

void MappedFile::Close() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  if (file_ != nullptr) CloseHandle(static_cast<HANDLE>(file_));
  view_ = nullptr;
  file_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qrv::fs
