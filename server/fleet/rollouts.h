// Releasing in waves: which release a login is listed, and when a rollout's wave advances, halts
// it or ends it. Every decision is a conditional change in the store, so however many instances
// look at once, each is taken once, and the one that took it logs it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

// A group name: "" (none) or 1 to 32 of A-Z a-z 0-9 _ -, as serials are.
bool IsValidGroup(const std::string& group);

// "1,10,50,100": rising whole percentages ending at 100; none when malformed.
std::optional<std::vector<int>> ParseWaves(const std::string& text);

// A device's 0-based wave: a stable hash of the rollout id and serial puts it at one of 10000
// places, and the first wave whose share reaches past that place takes it.
int WaveOf(const std::string& serial, int64_t rolloutId, const std::vector<int>& waves);

// What a login is listed: a pin always; a member of a started wave the rollout's release while
// the rollout runs or is paused, and after a halt only when it completed it; everyone else the
// current release. rolloutId is set when the run counts for the rollout.
struct Listed {
  std::optional<int64_t> releaseId;
  int64_t rolloutId = 0;
};
Listed ChooseListing(const ListingFacts& facts);

// The outcome form of report.php; none when malformed.
std::optional<RunOutcome> ParseOutcome(const std::map<std::string, std::string>& form);

struct RolloutOptions {
  int64_t releaseId = 0;
  std::string group;
  std::vector<int> waves;
  int advancePercent = 80;
  int maxFailedPercent = 5;
  int minReports = 5;
};

// A started rollout's id, or none with `error`. The caller says it was started (a command prints it).
std::optional<int64_t> StartRollout(Store& store, const RolloutOptions& options, int64_t nowMs, std::string* error);

// Looks at the newest rollout once: halts it, starts its next wave or ends it when its counts say
// so (an empty wave advances at once). The decisions this call took, as log lines; every one
// is also written to the log, as is a read or write that failed (the next look tries again).
std::vector<std::string> EvaluateRollout(Store& store, int64_t nowMs, int64_t idleMs);

// The operator's commands on the newest rollout: "next", "pause", "resume", "abort". `said`: the
// line saying what was done, for the caller to show or log, or why nothing was: refused (no
// rollout, or not in a state that allows it) or failed (the database did not answer).
enum class Operated { kDone, kRefused, kFailed };
Operated OperateRollout(Store& store, const std::string& command, int64_t nowMs, std::string* said);

// Failed share of a wave as the halt rule counts it: failed outcomes and unfinished runs over
// every member that reported or ran out of time.
bool OverFailureLimit(const WaveCounts& wave, int maxFailedPercent);

}  // namespace qrv::server
