// A file's bytes as read-only memory, for a library that needs a whole file at hand (zstd's patch
// mode takes the card's old copy as its prefix): pages come from the file as they are touched, so
// a copy of hundreds of MB costs no heap.
#pragma once
#include <cstddef>
#include <string>

namespace qrv::fs {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file cannot be opened or mapped. While it is open no one else may write to the
  // file where the system can refuse it (Windows); an empty file maps to no bytes.
  [[nodiscard]] bool Open(const std::wstring& path);
  void Close();

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  void* view_ = nullptr;  // what the backend unmaps: null for an empty file
  void* file_ = nullptr;  // Windows: the file handle that keeps writers out
};

}  // namespace qrv::fs
