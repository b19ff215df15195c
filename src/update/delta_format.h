// What the server's delta maker and the updater's rebuild agree on. A delta is one zstd frame
// made in patch mode against the old copy (the old copy as the frame's prefix), with the new
// file's size and a checksum of its bytes in the frame, so a rebuild against any other old copy
// is caught. The server includes this header alone.
#pragma once
#include <cstdint>

namespace qrv {

// A match may reach back over the new bytes and the whole old copy, so both lie in the frame's
// window: 2 GiB (zstd's largest) for the pair, and no copy over 1 GiB. A rebuild's memory is the
// new file's size at most, whatever the window.
constexpr int kDeltaWindowLogMax = 31;
constexpr uint64_t kDeltaFileBytesMax = uint64_t{1} << 30;

}  // namespace qrv
