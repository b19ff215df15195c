/*
 * Runs a file or a buffer through MD5, and the overload taking a UTF-8 name only converts it
 * before calling the wide one. `*digest` is written on success alone, so a false return leaves the
 * caller's value as it was.
 */
#include "update/digest.h"

#include <cstdio>
#include <memory>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qrv {

namespace {

// Large pieces keep the digest of a big card close to the speed of the disk.
constexpr size_t kPieceBytes = 64 * 1024;

}  // namespace

bool ComputeFileDigest(const std::wstring& path, FileDigest* digest) {
  fs::FilePtr file = fs::OpenShareDenyWrite(path);
  if (!file) {
    return false;
  }
  Md5 md5;
  if (!md5.Ok()) {
    return false;
  }
  std::unique_ptr<unsigned char[]> piece(new unsigned char[kPieceBytes]);
  for (;;) {
    const size_t got = std::fread(piece.get(), 1, kPieceBytes, file.get());
    if (got > 0) {
      md5.Update(piece.get(), got);
    }
    // A short read is either the end or an error, which ferror tells apart below. A file of
    // exactly 65536 bytes needs a second read, which returns 0.
    if (got < kPieceBytes) {
      break;
    }
  }
  if (std::ferror(file.get()) != 0) {
    return false;
  }
  *digest = md5.Final();
  return true;
}

bool ComputeFileDigest(const std::string& name, FileDigest* digest) {
  return ComputeFileDigest(Utf8ToWide(name), digest);
}

bool ComputeBytesDigest(const void* data, size_t size, FileDigest* digest) {
  Md5 md5;
  if (!md5.Ok()) {
    return false;
  }
  if (size > 0) {
    md5.Update(data, size);
  }
  *digest = md5.Final();
  return true;
}

}  // namespace qrv
