#include "content/delta_zstd.h"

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

// Streams `size` bytes from `in` (at its current offset) through the prepared compressor into
// `out`, after `prefix` as it stands.
DeltaResult Stream(ZSTD_CCtx* cctx, const DeltaSource& in, uint64_t size, ByteSink& out, const std::string& prefix,
                   const DeltaLimits& limits, std::chrono::steady_clock::time_point started) {
  std::string error;
  if (!out.Write(prefix.data(), prefix.size(), &error)) return Failed(error);
  std::vector<char> buffer(kReadBytes);
  std::vector<char> compressed(ZSTD_CStreamOutSize());
  uint64_t remaining = size;
  uint64_t written = 0;
  bool ended = false;
  while (!ended) {
    if (limits.timeLimit.count() > 0 && std::chrono::steady_clock::now() - started >= limits.timeLimit) {
      return {DeltaOutcome::kOutOfTime, 0, {}};
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(in.fd, buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failed(Errno("cannot read", in.name));
      if (n == 0) return Failed(in.name + " shrank while it was read");
      got += static_cast<size_t>(n);
    }
    remaining -= got;
    const ZSTD_EndDirective mode = remaining == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input = {buffer.data(), got, 0};
    for (;;) {
      ZSTD_outBuffer output = {compressed.data(), compressed.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(left)) return Failed(std::string("compressor: ") + ZSTD_getErrorName(left));
      written += output.pos;
      if (limits.maxDeltaBytes > 0 && written > limits.maxDeltaBytes) return {DeltaOutcome::kDeltaTooLarge, 0, {}};
      if (!out.Write(compressed.data(), output.pos, &error)) return Failed(error);
      if (mode == ZSTD_e_end ? left == 0 : input.pos == input.size) break;
    }
    ended = mode == ZSTD_e_end;
  }
  return {DeltaOutcome::kMade, written, {}};
}

}  // namespace

DeltaResult MakeZstdDelta(const DeltaSource& old, const DeltaSource& fresh, ByteSink& out, const DeltaLimits& limits,
                          const std::string& prefix) {
  const auto started = std::chrono::steady_clock::now();
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  if (!ContentSize(old.fd, old.offset, &oldSize)) return Failed("cannot size " + old.name);
  if (!ContentSize(fresh.fd, fresh.offset, &newSize)) return Failed("cannot size " + fresh.name);
  if (oldSize > kDeltaFileBytesMax || newSize > kDeltaFileBytesMax) return {DeltaOutcome::kFileTooLarge, 0, {}};
  const int windowLog = WindowLogFor(oldSize + newSize);
  if (windowLog > kDeltaWindowLogMax) return {DeltaOutcome::kFileTooLarge, 0, {}};

  Mapping mapping;
  if (!mapping.Map(old.fd, static_cast<size_t>(old.offset + oldSize))) return Failed(Errno("cannot map", old.name));
  if (::lseek(fresh.fd, static_cast<off_t>(fresh.offset), SEEK_SET) < 0)
    return Failed(Errno("cannot seek", fresh.name));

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
  const char* base = mapping.data() == nullptr ? nullptr : mapping.data() + old.offset;
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, base, static_cast<size_t>(oldSize)))) {
    return Failed("the compressor refused the old copy");
  }
  return Stream(cctx, fresh, newSize, out, prefix, limits, started);
}

DeltaResult MakeZstdForm(const DeltaSource& source, ByteSink& out, const DeltaLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  uint64_t size = 0;
  if (!ContentSize(source.fd, source.offset, &size)) return Failed("cannot size " + source.name);
  if (::lseek(source.fd, static_cast<off_t>(source.offset), SEEK_SET) < 0) {
    return Failed(Errno("cannot seek", source.name));
  }
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (context == nullptr) return Failed("no memory for the compressor");
  ZSTD_CCtx* cctx = context.get();
  // The level's own window (8 MiB at 19), well inside what any decoder takes without being told.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, limits.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  return Stream(cctx, source, size, out, {}, limits, started);
}

}  // namespace qrv::server
