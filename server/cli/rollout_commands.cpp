#include "cli/rollout_commands.h"

#include <cstdio>

#include "cli/release_commands.h"
#include "common/log.h"
#include "common/names.h"
#include "fleet/releases.h"
#include "fleet/rollouts.h"

namespace qrv::server {

namespace {

std::optional<int64_t> ParseId(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t value = std::stoll(text);
  return value > 0 ? std::optional<int64_t>(value) : std::nullopt;
}

std::optional<int> ParsePercent(const std::string& text, int least, int most) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int value = std::stoi(text);
  if (value < least || value > most) return std::nullopt;
  return value;
}

int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "qrv-update-server: %s\n", message.c_str());
  return status;
}

int SetGroup(Store& store, const std::string& group, const std::vector<std::string>& serials) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const std::string& serial : serials) changes.emplace_back(serial, group);
  std::string missing;
  Wrote set = store.SetDeviceGroups(changes, &missing);
  if (set.failed()) return Fail("no group set: the database failed: " + set.error());
  if (!set.took()) return Fail("no group set: no " + missing);
  std::fprintf(stderr, "%zu devices in group %s\n", serials.size(), group.empty() ? "(none)" : group.c_str());
  return 0;
}

int Pin(Store& store, const std::string& serial, int64_t releaseId) {
  std::string missing;
  Wrote set = store.SetDevicePin(serial, releaseId, &missing);
  if (set.failed()) return Fail("device " + serial + " not changed: the database failed: " + set.error());
  if (!set.took()) return Fail("no " + missing);
  if (releaseId) {
    std::fprintf(stderr, "device %s pinned to release %lld\n", serial.c_str(), static_cast<long long>(releaseId));
  } else {
    std::fprintf(stderr, "device %s unpinned\n", serial.c_str());
  }
  return 0;
}

int Start(Store& store, const std::vector<std::string>& rest) {
  RolloutOptions options;
  std::string waves;
  std::optional<int64_t> release;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    bool valued = i + 1 < rest.size();
    if (a == "--group" && valued) {
      options.group = rest[++i];
      if (options.group.empty() || !IsValidGroup(options.group))
        return Fail("--group wants 1 to 32 of A-Z a-z 0-9 _ -", 2);
    } else if (a == "--waves" && valued) {
      waves = rest[++i];
    } else if ((a == "--advance-percent" || a == "--max-failed-percent" || a == "--min-reports") && valued) {
      std::optional<int> value =
          a == "--min-reports" ? ParsePercent(rest[++i], 0, 1000000) : ParsePercent(rest[++i], 0, 100);
      if (!value) return Fail(a + " wants a whole number" + (a == "--min-reports" ? "" : " from 0 to 100"), 2);
      (a == "--advance-percent"      ? options.advancePercent
       : a == "--max-failed-percent" ? options.maxFailedPercent
                                     : options.minReports) = *value;
    } else if (!release && a.rfind("--", 0) != 0) {
      release = ParseId(a);
      if (!release) return Fail("no release " + a);
    } else {
      return Fail(
          "rollout start takes RELEASE --waves 1,10,50,100 [--group G] [--advance-percent 80]"
          " [--max-failed-percent 5] [--min-reports 5]",
          2);
    }
  }
  std::optional<std::vector<int>> parsed = ParseWaves(waves);
  if (!release || !parsed) {
    return Fail("rollout start wants RELEASE and --waves: rising whole percentages ending at 100, e.g. 1,10,50,100", 2);
  }
  options.releaseId = *release;
  options.waves = *parsed;
  std::string error;
  std::optional<int64_t> id = StartRollout(store, options, NowMs(), &error);
  if (!id) return Fail("rollout not started: " + error);
  std::printf("rollout %lld of release %lld started in %zu waves\n%lld\n", static_cast<long long>(*id),
              static_cast<long long>(*release), options.waves.size(), static_cast<long long>(*id));
  return 0;
}

int Status(Store& store, const std::vector<std::string>& rest) {
  std::string format = "text";
  if (rest.size() == 2 && rest[0] == "--format") {
    format = rest[1];
  } else if (!rest.empty()) {
    return Fail("rollout status takes [--format text|json]", 2);
  }
  if (format != "text" && format != "json") return Fail("--format is text or json", 2);
  Found<RolloutRow> rollout = store.LatestRollout();
  if (rollout.failed()) return Fail("cannot read the rollouts: " + rollout.error());
  if (rollout.missing()) return Fail("no rollout");
  Found<std::vector<WaveCounts>> waves = store.RolloutWaves(rollout->id, NowMs(), kSessionIdle.count());
  if (waves.failed()) return Fail("cannot read the rollout's waves: " + waves.error());
  const std::vector<WaveCounts> counts = waves.ok() ? *waves : std::vector<WaveCounts>{};
  std::string out = format == "json" ? RolloutJson(*rollout, counts) : RolloutText(*rollout, counts);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

std::string RolloutText(const RolloutRow& r, const std::vector<WaveCounts>& waves) {
  char line[256];
  std::snprintf(line, sizeof line,
                "rollout %lld: release %lld, %s, %s; advances at %d %% complete, halts over %d %% failed with %d or "
                "more reports\n",
                static_cast<long long>(r.id), static_cast<long long>(r.releaseId),
                r.group.empty() ? "every group" : ("group " + r.group).c_str(), r.state.c_str(), r.advancePercent,
                r.maxFailedPercent, r.minReports);
  std::string out = line;
  if (!r.reason.empty())
    out += "  " + r.state + " since " + UtcTime(r.changedMs) + ": " + EscapeControlBytes(r.reason) + "\n";
  std::snprintf(line, sizeof line, "%-5s %5s %-8s %8s %8s %9s %7s %11s\n", "WAVE", "SHARE", "STARTED", "DEVICES",
                "LISTED", "COMPLETE", "FAILED", "UNFINISHED");
  out += line;
  for (const WaveCounts& w : waves) {
    std::snprintf(line, sizeof line, "%-5d %4d%% %-8s %8zu %8zu %9zu %7zu %11zu\n", w.wave + 1,
                  r.waves[static_cast<size_t>(w.wave)], w.wave < r.startedWaves ? "yes" : "no", w.devices, w.listed,
                  w.complete, w.failed, w.unfinished);
    out += line;
  }
  return out;
}

std::string RolloutJson(const RolloutRow& r, const std::vector<WaveCounts>& waves) {
  std::string out = "{\"id\":" + std::to_string(r.id) + ",\"release\":" + std::to_string(r.releaseId) +
                    ",\"group\":" + (r.group.empty() ? "null" : JsonString(r.group)) + ",\"state\":\"" + r.state +
                    "\",\"reason\":" + JsonString(r.reason) + ",\"started_waves\":" + std::to_string(r.startedWaves) +
                    ",\"advance_percent\":" + std::to_string(r.advancePercent) +
                    ",\"max_failed_percent\":" + std::to_string(r.maxFailedPercent) +
                    ",\"min_reports\":" + std::to_string(r.minReports) +
                    ",\"created_ms\":" + std::to_string(r.createdMs) +
                    ",\"changed_ms\":" + std::to_string(r.changedMs) + ",\"waves\":[";
  for (size_t i = 0; i < waves.size(); ++i) {
    const WaveCounts& w = waves[i];
    out += std::string(i ? "," : "") + "{\"wave\":" + std::to_string(w.wave + 1) +
           ",\"percent\":" + std::to_string(r.waves[static_cast<size_t>(w.wave)]) +
           ",\"started\":" + (w.wave < r.startedWaves ? "true" : "false") +
           ",\"devices\":" + std::to_string(w.devices) + ",\"listed\":" + std::to_string(w.listed) +
           ",\"complete\":" + std::to_string(w.complete) + ",\"failed\":" + std::to_string(w.failed) +
           ",\"unfinished\":" + std::to_string(w.unfinished) + "}";
  }
  return out + "]}\n";
}

std::optional<int> RunRolloutCommand(const std::string& command, const std::string& root, const std::string& database,
                                     const std::vector<std::string>& rest) {
  bool known = (command == "set-group" && rest.size() >= 2) || (command == "pin-device" && rest.size() == 2) ||
               (command == "unpin-device" && rest.size() == 1) || (command == "rollout" && !rest.empty());
  if (!known) return std::nullopt;
  if (command == "set-group" && !IsValidGroup(rest[0])) {
    return Fail("a group is 1 to 32 of A-Z a-z 0-9 _ - (\"\" for none)", 2);
  }
  std::optional<int64_t> pin = command == "pin-device" ? ParseId(rest[1]) : std::nullopt;
  if (command == "pin-device" && !pin) return Fail("no release " + rest[1]);
  const std::vector<std::string> args(rest.begin() + 1, rest.end());
  const std::string verb = command == "rollout" ? rest[0] : "";
  bool operate = verb == "next" || verb == "pause" || verb == "resume" || verb == "abort";
  if (command == "rollout" && !(verb == "start" || verb == "status" || (operate && args.empty()))) {
    return Fail("rollout takes start, status, next, pause, resume or abort", 2);
  }
  std::unique_ptr<Store> store = OpenStoreForCommand(root, database);
  if (!store) return 1;
  if (command == "set-group") return SetGroup(*store, rest[0], args);
  if (command == "pin-device") return Pin(*store, rest[0], *pin);
  if (command == "unpin-device") return Pin(*store, rest[0], 0);
  if (verb == "start") return Start(*store, args);
  if (verb == "status") return Status(*store, args);
  std::string said;
  if (OperateRollout(*store, verb, NowMs(), &said) != Operated::kDone) return Fail(said);
  std::printf("%s\n", said.c_str());
  return 0;
}

}  // namespace qrv::server
