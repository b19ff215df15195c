// Small owners for the Win32 handles the backend opens, so every path closes what it opened.
#pragma once
#include <windows.h>

#include <utility>

namespace qrv::win32 {

template <typename Handle, typename Closer, Handle kNone>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle) {}
  ~Owned() { Reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  Handle Get() const { return handle_; }
  Handle* Out() {
    Reset();
    return &handle_;
  }
  explicit operator bool() const { return handle_ != kNone; }
  void Reset() {
    if (handle_ != kNone) Closer()(handle_);
    handle_ = kNone;
  }

 private:
  Handle handle_ = kNone;
};

struct CloseHandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct RegCloseKeyCloser {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
struct GlobalFreeCloser {
  void operator()(LPWSTR p) const { GlobalFree(p); }
};
struct LocalFreeCloser {
  void operator()(void* p) const { LocalFree(p); }
};

using OwnedHandle = Owned<HANDLE, CloseHandleCloser, nullptr>;
using OwnedKey = Owned<HKEY, RegCloseKeyCloser, nullptr>;
// A string WinHTTP hands over, released with GlobalFree.
using GlobalString = Owned<LPWSTR, GlobalFreeCloser, nullptr>;

// A COM interface pointer released on scope exit.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace qrv::win32
