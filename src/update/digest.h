// The MD5 digest of a card file, by which the run tells whether the card holds what a record
// describes.
#pragma once
#include <array>
#include <cstdint>
#include <string>

using FileDigest = std::array<uint8_t, 16>;

// False when the file is missing, cannot be opened share-deny-write, or cannot be read.
bool ComputeFileDigest(const std::wstring& path, FileDigest* digest);
// The same for a record name, decoded as UTF-8.
bool ComputeFileDigest(const std::string& name, FileDigest* digest);
