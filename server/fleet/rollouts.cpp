#include "fleet/rollouts.h"

#include <openssl/sha.h>

#include <sstream>

#include "common/log.h"
#include "common/names.h"

namespace qrv::server {

namespace {

// Places on the hash's scale per percent: waves are whole percentages of 10000 places.
constexpr int kPlacesPerPercent = 100;

std::optional<int> ParseSmall(const std::string& text, int most) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int value = std::stoi(text);
  if (value > most) return std::nullopt;
  return value;
}

std::string Percent(size_t part, size_t whole) { return whole == 0 ? "-" : std::to_string(part * 100 / whole) + " %"; }

std::string WaveName(const RolloutRow& r, int wave) {
  return "wave " + std::to_string(wave + 1) + " of " + std::to_string(r.waves.size()) + " (" +
         std::to_string(r.waves[static_cast<size_t>(wave)]) + " %)";
}

// The line logged for a decision this instance took; nothing when another took it first or the
// store failed (then the next evaluation, which finds the rollout as it was, takes it).
std::optional<std::string> Take(Store& store, const RolloutChange& change, const std::string& line, int64_t nowMs) {
  Wrote result = store.ChangeRollout(change, nowMs);
  if (result.failed()) {
    LogLine("rollout " + std::to_string(change.id) + ": decision not stored, tried again at the next look: " + line +
            ": the database failed: " + result.error());
    return std::nullopt;
  }
  if (result.nothing()) return std::nullopt;
  LogLine(line);
  return line;
}

}  // namespace

bool IsValidGroup(const std::string& group) { return group.empty() || IsValidSerial(group); }

std::optional<std::vector<int>> ParseWaves(const std::string& text) {
  std::vector<int> waves;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    std::optional<int> value = ParseSmall(part, 100);
    if (!value || *value == 0 || (!waves.empty() && *value <= waves.back())) return std::nullopt;
    waves.push_back(*value);
  }
  if (waves.empty() || waves.back() != 100 || (!text.empty() && text.back() == ',')) return std::nullopt;
  return waves;
}

int WaveOf(const std::string& serial, int64_t rolloutId, const std::vector<int>& waves) {
  std::string key = std::to_string(rolloutId) + ":" + serial;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
  int place = static_cast<int>(value % (100 * kPlacesPerPercent));
  for (size_t wave = 0; wave < waves.size(); ++wave) {
    if (place < waves[wave] * kPlacesPerPercent) return static_cast<int>(wave);
  }
  return static_cast<int>(waves.size()) - 1;
}

Listed ChooseListing(const ListingFacts& facts) {
  if (facts.pinned != 0) return Listed{facts.pinned, 0};
  if (facts.rollout && facts.wave && *facts.wave < facts.rollout->startedWaves) {
    const std::string& state = facts.rollout->state;
    bool listed = state == kRolloutRunning || state == kRolloutPaused || (state == kRolloutHalted && facts.completed);
    if (listed) return Listed{facts.rollout->releaseId, facts.rollout->id};
  }
  return Listed{facts.current, 0};
}

std::optional<RunOutcome> ParseOutcome(const std::map<std::string, std::string>& form) {
  auto field = [&](const char* name) -> const std::string* {
    auto it = form.find(name);
    return it == form.end() ? nullptr : &it->second;
  };
  const std::string* kind = field("outcome");
  if (!kind) return std::nullopt;
  RunOutcome outcome;
  outcome.kind = *kind;
  if (*kind == "complete" || *kind == "uptodate" || *kind == "handover") return outcome;
  if (*kind != "failed") return std::nullopt;
  const std::string* index = field("index");
  const std::string* reason = field("reason");
  if (!index || !reason) return std::nullopt;
  if (*index == "-1") {
    outcome.index = -1;
  } else if (std::optional<int> at = ParseSmall(*index, 65535)) {
    outcome.index = *at;
  } else {
    return std::nullopt;
  }
  bool number = *reason == "1" || *reason == "2" || *reason == "3";
  bool message = reason->size() >= 2 && reason->size() <= 5 && (*reason)[0] == 't' &&
                 reason->find_first_not_of("0123456789", 1) == std::string::npos;
  if (!number && !message) return std::nullopt;
  outcome.reason = *reason;
  return outcome;
}

bool OverFailureLimit(const WaveCounts& wave, int maxFailedPercent) {
  size_t bad = wave.failed + wave.unfinished;
  size_t reports = wave.complete + bad;
  return reports > 0 && bad * 100 > static_cast<size_t>(maxFailedPercent) * reports;
}

std::optional<int64_t> StartRollout(Store& store, const RolloutOptions& options, int64_t nowMs, std::string* error) {
  RolloutRow row;
  row.releaseId = options.releaseId;
  row.group = options.group;
  row.waves = options.waves;
  row.startedWaves = 1;
  row.advancePercent = options.advancePercent;
  row.maxFailedPercent = options.maxFailedPercent;
  row.minReports = options.minReports;
  row.createdMs = nowMs;
  row.reason = "started";
  Found<int64_t> current = store.CurrentRelease();
  if (current.failed()) {
    *error = "the database failed: " + current.error();
    return std::nullopt;
  }
  if (current.ok() && *current == options.releaseId) {
    *error = "release " + std::to_string(options.releaseId) + " is current already";
    return std::nullopt;
  }
  Found<std::vector<std::string>> candidates = store.RolloutCandidates(options.group);
  if (candidates.failed()) {
    *error = "the database failed: " + candidates.error();
    return std::nullopt;
  }
  const std::vector<std::string>& serials = *candidates;
  if (serials.empty()) {
    *error = options.group.empty() ? "no enabled, unpinned device to roll out to"
                                   : "no enabled, unpinned device in group " + options.group;
    return std::nullopt;
  }
  const std::vector<int> waves = options.waves;
  return store.StartRollout(
      row, serials, [&waves](const std::string& serial, int64_t rolloutId) { return WaveOf(serial, rolloutId, waves); },
      error);
}

std::vector<std::string> EvaluateRollout(Store& store, int64_t nowMs, int64_t idleMs) {
  std::vector<std::string> taken;
  Found<RolloutRow> rollout = store.LatestRollout();
  if (rollout.failed()) {
    LogLine("rollouts not looked at, tried again at the next look: the database failed: " + rollout.error());
    return taken;
  }
  // Each pass starts at most one wave, so empty waves pass one after another within one call.
  for (size_t pass = 0; rollout.ok() && rollout->state == kRolloutRunning && pass <= rollout->waves.size(); ++pass) {
    Found<std::vector<WaveCounts>> counted = store.RolloutWaves(rollout->id, nowMs, idleMs);
    if (counted.failed()) {
      LogLine("rollout " + std::to_string(rollout->id) +
              " not looked at, tried again at the next look: the database failed: " + counted.error());
      return taken;
    }
    if (!counted.ok() || counted->size() != rollout->waves.size()) return taken;
    const std::vector<WaveCounts>& waves = *counted;
    const std::string name = "rollout " + std::to_string(rollout->id);
    for (int k = 0; k < rollout->startedWaves; ++k) {
      const WaveCounts& w = waves[static_cast<size_t>(k)];
      size_t reports = w.complete + w.failed + w.unfinished;
      if (reports >= static_cast<size_t>(rollout->minReports) && OverFailureLimit(w, rollout->maxFailedPercent)) {
        std::string reason = WaveName(*rollout, k) + ": " + std::to_string(w.failed) + " failed and " +
                             std::to_string(w.unfinished) + " unfinished of " + std::to_string(reports) + " reports (" +
                             Percent(w.failed + w.unfinished, reports) + ", more than " +
                             std::to_string(rollout->maxFailedPercent) + " %)";
        RolloutChange change{rollout->id,    {kRolloutRunning},     rollout->startedWaves,
                             kRolloutHalted, rollout->startedWaves, reason,
                             false};
        if (auto line = Take(store, change, name + " halted: " + reason, nowMs)) taken.push_back(*line);
        return taken;
      }
    }
    const WaveCounts& latest = waves[static_cast<size_t>(rollout->startedWaves - 1)];
    bool reached =
        latest.devices == 0 || latest.complete * 100 >= static_cast<size_t>(rollout->advancePercent) * latest.devices;
    if (!reached || OverFailureLimit(latest, rollout->maxFailedPercent)) return taken;
    std::string done = WaveName(*rollout, rollout->startedWaves - 1) + ": " + std::to_string(latest.complete) + " of " +
                       std::to_string(latest.devices) + " complete";
    bool last = rollout->startedWaves == static_cast<int>(rollout->waves.size());
    RolloutChange change{rollout->id,
                         {kRolloutRunning},
                         rollout->startedWaves,
                         last ? kRolloutCompleted : kRolloutRunning,
                         last ? rollout->startedWaves : rollout->startedWaves + 1,
                         done,
                         last};
    std::string line =
        last ? name + " completed (" + done + "): release " + std::to_string(rollout->releaseId) + " is current"
             : name + ": " + WaveName(*rollout, rollout->startedWaves) + " started (" + done + ")";
    std::optional<std::string> took = Take(store, change, line, nowMs);
    if (!took) return taken;
    taken.push_back(*took);
    rollout->state = change.toState;
    rollout->startedWaves = change.startedWaves;
  }
  return taken;
}

Operated OperateRollout(Store& store, const std::string& command, int64_t nowMs, std::string* said) {
  Found<RolloutRow> rollout = store.LatestRollout();
  if (!rollout.ok()) {
    *said = rollout.failed() ? "the database failed: " + rollout.error() : "no rollout";
    return rollout.failed() ? Operated::kFailed : Operated::kRefused;
  }
  const std::string name = "rollout " + std::to_string(rollout->id);
  RolloutChange change{rollout->id, {}, rollout->startedWaves, "", rollout->startedWaves, "operator: " + command,
                       false};
  std::string line;
  if (command == "next") {
    change.fromStates = {kRolloutRunning, kRolloutPaused};
    bool last = rollout->startedWaves == static_cast<int>(rollout->waves.size());
    change.toState = last ? std::string(kRolloutCompleted) : rollout->state;
    change.startedWaves = last ? rollout->startedWaves : rollout->startedWaves + 1;
    change.makeCurrent = last;
    line = last ? name + " completed by the operator: release " + std::to_string(rollout->releaseId) + " is current"
                : name + ": " + WaveName(*rollout, rollout->startedWaves) + " started by the operator";
  } else if (command == "pause") {
    change.fromStates = {kRolloutRunning};
    change.toState = kRolloutPaused;
    line = name + " paused";
  } else if (command == "resume") {
    change.fromStates = {kRolloutPaused};
    change.toState = kRolloutRunning;
    line = name + " resumed";
  } else if (command == "abort") {
    change.fromStates = {kRolloutRunning, kRolloutPaused, kRolloutHalted};
    change.toState = kRolloutAborted;
    change.atStartedWaves.reset();
    Found<int64_t> current = store.CurrentRelease();
    line = name + " aborted: its devices are listed " +
           (current.ok() ? "release " + std::to_string(*current) : std::string("the current release")) + " again";
  } else {
    *said = "no rollout command " + command;
    return Operated::kRefused;
  }
  bool allowed = false;
  for (const std::string& state : change.fromStates) allowed = allowed || state == rollout->state;
  if (!allowed) {
    *said = name + " is " + rollout->state + ": cannot " + command + " it" +
            (rollout->state == kRolloutHalted && command == "resume" ? " (abort it, or start a new rollout)" : "");
    return Operated::kRefused;
  }
  Wrote result = store.ChangeRollout(change, nowMs);
  if (result.failed()) {
    *said = name + " not changed: the database failed: " + result.error();
    return Operated::kFailed;
  }
  if (result.nothing()) {
    *said = name + " changed meanwhile; look at its status again";
    return Operated::kRefused;
  }
  *said = line;
  return Operated::kDone;
}

}  // namespace qrv::server
