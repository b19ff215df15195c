// The console's rollout page: the newest rollout's waves and state, and the operator's commands.
#include "admin/console.h"
#include "admin/console_html.h"
#include "common/log.h"
#include "common/utc_time.h"
#include "fleet/releases.h"
#include "fleet/rollouts.h"

namespace qrv::server {

Reply Console::RolloutPage(const Session& session) {
  std::string content;
  Found<RolloutRow> r = store_.LatestRollout();
  Found<std::vector<WaveCounts>> waves = Found<std::vector<WaveCounts>>::Missing();
  if (r.ok()) waves = store_.RolloutWaves(r->id, NowMs(), kSessionIdle.count());
  if (r.failed() || waves.failed()) {
    return StoreFailed(r.failed() ? r.error() : waves.error());
  }
  if (r.missing()) {
    content += "<p class=mute>No rollout yet: start one with qrv-update-server rollout start.</p>";
    return Html(200, Frame("Rollout", "/rollout", session.csrf, content));
  }
  std::string id = std::to_string(r->id);
  content += "<table class=facts><tbody>";
  const std::pair<const char*, std::string> facts[] = {
      {"Rollout", id + " of release " + std::to_string(r->releaseId)},
      {"Devices", r->group.empty() ? "every group" : "group " + EscapeHtml(r->group)},
      {"State", "<span class=badge id=rollout-state>" + EscapeHtml(r->state) + "</span>"},
      {"Since",
       EscapeHtml(UtcTime(r->changedMs)) + " UTC: <span id=rollout-reason>" + EscapeHtml(r->reason) + "</span>"},
      {"Rules", "next wave at " + std::to_string(r->advancePercent) + " % complete; halts over " +
                    std::to_string(r->maxFailedPercent) + " % failed with " + std::to_string(r->minReports) +
                    " or more reports"},
  };
  for (const auto& [label, value] : facts) {
    content += std::string("<tr><th>") + label + "</th><td>" + value + "</td></tr>";
  }
  content +=
      "</tbody></table><h2>Waves</h2><table><thead><tr><th>Wave</th><th class=num>Share</th><th>Started</th>"
      "<th class=num>Devices</th><th class=num>Listed</th><th class=num>Complete</th><th class=num>Failed</th>"
      "<th class=num>Unfinished</th></tr></thead><tbody>";
  for (const WaveCounts& w : waves.ok() ? *waves : std::vector<WaveCounts>{}) {
    std::string n = std::to_string(w.wave + 1);
    content += "<tr id=\"wave-" + n + "\"><td>" + n + "</td><td class=num>" +
               std::to_string(r->waves[static_cast<size_t>(w.wave)]) + " %</td><td>" +
               (w.wave < r->startedWaves ? "yes" : "no") + "</td><td class=num>" + std::to_string(w.devices) +
               "</td><td class=num>" + std::to_string(w.listed) + "</td><td class=num>" + std::to_string(w.complete) +
               "</td><td class=num>" + std::to_string(w.failed) + "</td><td class=num>" + std::to_string(w.unfinished) +
               "</td></tr>";
  }
  content += "</tbody></table><div class=row>";
  bool open = r->state == kRolloutRunning || r->state == kRolloutPaused;
  auto button = [&](const char* command, const char* label, bool shown, const char* style) {
    if (shown) content += PostButton("/rollout/command", session.csrf, Hidden("command", command), label, style);
  };
  button("next", "Next wave", open, "");
  button("pause", "Pause", r->state == kRolloutRunning, "quiet");
  button("resume", "Resume", r->state == kRolloutPaused, "");
  button("abort", "Abort", open || r->state == kRolloutHalted, "danger");
  content +=
      "</div><p class=mute>Abort lists every device of the rollout the current release again at its next login; "
      "a device updating now finishes on the release it started.</p>";
  return Html(200, Frame("Rollout", "/rollout", session.csrf, content));
}

Reply Console::RolloutCommand(const std::map<std::string, std::string>& form) {
  auto field = form.find("command");
  std::string command = field == form.end() ? "" : field->second;
  std::string said;
  switch (OperateRollout(store_, command, NowMs(), &said)) {
    case Operated::kDone:
      break;
    case Operated::kRefused:
      return Plain(409, "Refused: " + said + "\n");
    case Operated::kFailed:
      return StoreFailed(said);
  }
  LogLine("console: " + said);
  return Redirect("/rollout");
}

}  // namespace qrv::server
