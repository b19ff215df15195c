// Makes the delta that rebuilds a new file from an old one, as the updater's rebuild reads it
// (update/delta_format.h): one zstd frame in patch mode with long-distance matching. Made once per
// pair and kept, so it may take its time, within bounds: a pair too large, a delta that outgrows
// what is worth sending or a pair that takes too long is given up.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "content/object_store.h"

namespace qrv::server {

// An open file's content from `offset` to its end (a stored object carries a prefix of its own);
// `name` says which in an error.
struct DeltaSource {
  int fd = -1;
  uint64_t offset = 0;
  std::string name;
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

// Writes `prefix` as it stands (a stored answer's frame), then the delta, to `out`; on any outcome
// but kMade what `out` took is to be dropped.
DeltaResult MakeZstdDelta(const DeltaSource& old, const DeltaSource& fresh, ByteSink& out,
                          const DeltaLimits& limits = {}, const std::string& prefix = {});

// The source compressed alone, as one zstd frame any decoder takes (the level's own window, a
// checksum), written as the delta is; maxDeltaBytes bounds the output.
DeltaResult MakeZstdForm(const DeltaSource& source, ByteSink& out, const DeltaLimits& limits = {});

}  // namespace qrv::server
