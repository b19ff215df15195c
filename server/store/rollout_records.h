// The store's side of releasing in waves: device groups and pins, how each run ended, and the
// rollouts with their members. The rules (who is listed what, when a wave advances or halts) live
// in fleet/; these calls only keep the facts and change a rollout's state when it is still what
// the caller saw, so of instances deciding at once exactly one takes each decision.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/found.h"

namespace qrv::server {

// What the updater says of a run once it has ended.
struct RunOutcome {
  std::string kind;    // "complete", "uptodate", "failed" or "handover"
  int64_t index = -1;  // failed: the record index, or -1
  std::string reason;  // failed: the download failure number ("1".."3") or a message id ("t55")
};

enum class OutcomeResult { kRecorded, kAlreadyRecorded, kNoRun, kFailed };

// A rollout's states. Only running and paused ones are open: at most one at a time.
constexpr char kRolloutRunning[] = "running";
constexpr char kRolloutPaused[] = "paused";
constexpr char kRolloutHalted[] = "halted";
constexpr char kRolloutAborted[] = "aborted";
constexpr char kRolloutCompleted[] = "completed";

struct RolloutRow {
  int64_t id = 0;
  int64_t releaseId = 0;
  std::string group;       // "" for every device
  std::vector<int> waves;  // cumulative percentages, rising, the last 100
  int startedWaves = 1;    // waves[0..startedWaves) have started
  int advancePercent = 80;
  int maxFailedPercent = 5;
  int minReports = 5;
  std::string state = kRolloutRunning;
  std::string reason;  // why it last changed state (a halt's cause, an operator's command)
  int64_t createdMs = 0;
  int64_t changedMs = 0;
};

// One wave's members as they stand. A member counts as listed once a session was opened for it
// on the rollout's release; complete and failed are the last outcome its runs reported (up to
// date counts as complete); unfinished are listed runs with neither an outcome nor a closing
// request that are older than the session limit.
struct WaveCounts {
  int wave = 0;  // 0-based
  size_t devices = 0;
  size_t listed = 0;
  size_t complete = 0;
  size_t failed = 0;
  size_t unfinished = 0;
};

// What decides which release a login is listed, read in one query.
struct ListingFacts {
  std::optional<int64_t> current;
  int64_t pinned = 0;                 // 0: not pinned
  std::optional<RolloutRow> rollout;  // the newest rollout, whatever its state
  std::optional<int> wave;            // the device's wave in it; none when not a member
  bool completed = false;             // its last outcome in the rollout was complete or up to date
};

// A state change taken only while the rollout still stands as `fromStates` (and, when given, at
// `atStartedWaves`): how instances racing to the same decision agree on one taker.
struct RolloutChange {
  int64_t id = 0;
  std::vector<std::string> fromStates;
  std::optional<int> atStartedWaves;
  std::string toState;
  int startedWaves = 0;  // the new count of started waves
  std::string reason;
  bool makeCurrent = false;  // in the same transaction, the rollout's release becomes current
};

// Every read says found, missing or failed, and every write whether it took, so a database that
// does not answer never passes for no rollout, no run or a decision another instance took.
class RolloutRecords {
 public:
  virtual ~RolloutRecords() = default;

  // Groups and pins: nothing changed, with the unknown device or release named in `missing`, when
  // one is not there (then none changed).
  virtual Wrote SetDeviceGroups(const std::vector<std::pair<std::string, std::string>>& serialGroups,
                                std::string* missing) = 0;
  virtual Wrote SetDevicePin(const std::string& serial, int64_t releaseId, std::string* missing) = 0;

  // The run opened by the session whose token hashes to `tokenHash`, still the device's last one;
  // its outcome is taken once. The run's rollout member, if any, takes it too. kFailed, with
  // `error`, when the database could not record it.
  virtual OutcomeResult RecordOutcome(const std::string& tokenHash, const RunOutcome& outcome, int64_t nowMs,
                                      std::string* error) = 0;

  virtual Found<ListingFacts> Listing(const std::string& serial) = 0;

  // Enabled, unpinned devices of `group` ("" for all) by serial: the members a new rollout takes.
  virtual Found<std::vector<std::string>> RolloutCandidates(const std::string& group) = 0;
  // Stores the rollout and its members in one transaction, each member's 0-based wave given by
  // `waveOf(serial, the new rollout's id)`; none with `error` when a rollout is open already, the
  // release is unknown or the database fails.
  using WaveOf = std::function<int(const std::string& serial, int64_t rolloutId)>;
  virtual std::optional<int64_t> StartRollout(const RolloutRow& rollout, const std::vector<std::string>& serials,
                                              const WaveOf& waveOf, std::string* error) = 0;
  virtual Found<RolloutRow> FindRollout(int64_t id) = 0;
  // The newest rollout, whatever its state.
  virtual Found<RolloutRow> LatestRollout() = 0;
  virtual Found<std::vector<WaveCounts>> RolloutWaves(int64_t id, int64_t nowMs, int64_t idleMs) = 0;
  // Took when this call made the change; nothing when the rollout no longer stands as `change`
  // saw it (another instance or the operator decided first).
  virtual Wrote ChangeRollout(const RolloutChange& change, int64_t nowMs) = 0;
};

}  // namespace qrv::server
