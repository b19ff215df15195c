#include "content/delta_zstd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "update/delta_format.h"

namespace qrv::server {

namespace {

constexpr size_t kReadBytes = 1 << 20;

DeltaResult Failed(std::string error) { return {DeltaOutcome::kFailed, 0, std::move(error)}; }

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The old copy mapped read-only: zstd needs the whole prefix at hand.
class Mapping {
 public:
  ~Mapping() {
    if (view_ != nullptr) ::munmap(view_, size_);
  }
  bool Map(int fd, size_t size) {
    if (size == 0) return true;
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) return false;
    view_ = view;
    size_ = size;
    return true;
  }
  const char* data() const { return static_cast<const char*>(view_); }

 private:
  void* view_ = nullptr;
  size_t size_ = 0;
};

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// The content's size from `offset` on, or false when it cannot be had.
bool ContentSize(int fd, uint64_t offset, uint64_t* size) {
  struct stat status = {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<uint64_t>(status.st_size) < offset) return false;
  *size = static_cast<uint64_t>(status.st_size) - offset;
  return true;
}

// The smallest window in which every match, back to the old copy's first byte, can be named.
int WindowLogFor(uint64_t bytes) {
  int log = 10;  // zstd's smallest window
  while (log < 63 && (uint64_t{1} << log) < bytes) ++log;
  return log;
}

}  // namespace

DeltaResult MakeZstdDelta(const DeltaSource& old, const DeltaSource& fresh, const std::string& target,
                          const DeltaLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  FdCloser oldFd{::open(old.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (oldFd.fd < 0) return Failed(Errno("cannot open", old.path));
  FdCloser newFd{::open(fresh.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (newFd.fd < 0) return Failed(Errno("cannot open", fresh.path));
  uint64_t oldEnd = 0;
  uint64_t newSize = 0;
  if (!ContentSize(oldFd.fd, old.offset, &oldEnd)) return Failed("cannot size " + old.path);
  if (!ContentSize(newFd.fd, fresh.offset, &newSize)) return Failed("cannot size " + fresh.path);
  const uint64_t oldSize = oldEnd;
  if (oldSize > kDeltaFileBytesMax || newSize > kDeltaFileBytesMax) return {DeltaOutcome::kFileTooLarge, 0, {}};
  const int windowLog = WindowLogFor(oldSize + newSize);
  if (windowLog > kDeltaWindowLogMax) return {DeltaOutcome::kFileTooLarge, 0, {}};

  Mapping mapping;
  if (!mapping.Map(oldFd.fd, static_cast<size_t>(old.offset + oldSize))) return Failed(Errno("cannot map", old.path));
  if (::lseek(newFd.fd, static_cast<off_t>(fresh.offset), SEEK_SET) < 0)
    return Failed(Errno("cannot seek", fresh.path));

  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (context == nullptr) return Failed("no memory for the compressor");
  ZSTD_CCtx* cctx = context.get();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, limits.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  // The checksum is what tells a rebuild against another old copy from a right one.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx, newSize);
  const char* prefix = mapping.data() == nullptr ? nullptr : mapping.data() + old.offset;
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix, static_cast<size_t>(oldSize)))) {
    return Failed("the compressor refused the old copy");
  }

  std::string temporary = target + ".XXXXXX";
  FdCloser outFd{::mkstemp(temporary.data())};
  if (outFd.fd < 0) return Failed(Errno("cannot create", temporary));
  // Every way out but the rename leaves no file.
  struct Remover {
    const std::string* path;
    bool keep = false;
    ~Remover() {
      if (!keep) ::unlink(path->c_str());
    }
  } remover{&temporary};

  std::vector<char> in(kReadBytes);
  std::vector<char> out(ZSTD_CStreamOutSize());
  uint64_t remaining = newSize;
  uint64_t written = 0;
  bool ended = false;
  while (!ended) {
    if (limits.timeLimit.count() > 0 && std::chrono::steady_clock::now() - started >= limits.timeLimit) {
      return {DeltaOutcome::kOutOfTime, 0, {}};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(newFd.fd, in.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failed(Errno("cannot read", fresh.path));
      if (n == 0) return Failed(fresh.path + " shrank while it was read");
      got += static_cast<size_t>(n);
    }
    remaining -= got;
    const ZSTD_EndDirective mode = remaining == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input = {in.data(), got, 0};
    for (;;) {
      ZSTD_outBuffer output = {out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(left)) return Failed(std::string("compressor: ") + ZSTD_getErrorName(left));
      written += output.pos;
      if (limits.maxDeltaBytes > 0 && written > limits.maxDeltaBytes) return {DeltaOutcome::kDeltaTooLarge, 0, {}};
      for (size_t done = 0; done < output.pos;) {
        const ssize_t n = ::write(outFd.fd, out.data() + done, output.pos - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failed(Errno("cannot write", temporary));
        done += static_cast<size_t>(n);
      }
      if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
    }
    ended = mode == ZSTD_e_end;
  }
  if (::fsync(outFd.fd) != 0) return Failed(Errno("cannot sync", temporary));
  if (::close(outFd.fd) != 0) {
    outFd.fd = -1;
    return Failed(Errno("cannot write", temporary));
  }
  outFd.fd = -1;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return Failed(Errno("cannot store", target));
  remover.keep = true;
  return {DeltaOutcome::kMade, written, {}};
}

}  // namespace qrv::server
