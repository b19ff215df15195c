// Makes the delta that rebuilds a new file from an old one, as the updater's rebuild reads it
// (update/delta_format.h): one zstd frame in patch mode with long-distance matching. Made once per
// pair and kept, so it may take its time, within bounds: a pair too large, a delta that outgrows
// what is worth sending or a pair that takes too long is given up and nothing is left behind.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qrv::server {

// A file's content from `offset` to its end (a stored object carries a prefix of its own).
struct DeltaSource {
  std::string path;
  uint64_t offset = 0;
};

struct DeltaLimits {
  int level = 19;
  uint64_t maxDeltaBytes = 0;              // 0: no bound
  std::chrono::milliseconds timeLimit{0};  // 0: no bound
};

enum class DeltaOutcome {
  kMade,
  kFileTooLarge,   // a copy is larger than a rebuild takes
  kDeltaTooLarge,  // the delta outgrew maxDeltaBytes
  kOutOfTime,      // timeLimit passed
  kFailed,         // a file could not be read or written (error says which)
};

struct DeltaResult {
  DeltaOutcome outcome = DeltaOutcome::kFailed;
  uint64_t bytes = 0;  // the delta's size when made
  std::string error;
};

// Writes the delta to `target` by a temporary file beside it and a rename, so a reader never
// sees half of one.
DeltaResult MakeZstdDelta(const DeltaSource& old, const DeltaSource& fresh, const std::string& target,
                          const DeltaLimits& limits = {});

}  // namespace qrv::server
