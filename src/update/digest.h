// The MD5 digest of a card file, by which the run tells whether the card holds what a record
// describes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv {

using FileDigest = std::array<uint8_t, 16>;

// False when the file is missing, cannot be opened share-deny-write, or cannot be read.
bool ComputeFileDigest(const std::wstring& path, FileDigest* digest);
// The same for a record name, decoded as UTF-8.
bool ComputeFileDigest(const std::string& name, FileDigest* digest);
// The digest of bytes in memory, as ComputeFileDigest would give once they are a file.
bool ComputeBytesDigest(const void* data, size_t size, FileDigest* digest);

}  // namespace qrv
