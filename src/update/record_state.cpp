#include "update/record_state.h"

#include <mutex>
#include <utility>

namespace qrv {

namespace {
std::mutex g_traceMutex;
RecordStates::Trace g_trace;
}  // namespace

const char* RecordStateName(RecordState state) {
  switch (state) {
    case RecordState::kUnjudged:
      return "unjudged";
    case RecordState::kCurrent:
      return "current";
    case RecordState::kToFetch:
      return "to-fetch";
    case RecordState::kRequested:
      return "requested";
    case RecordState::kHeld:
      return "held";
    case RecordState::kWhole:
      return "whole";
    case RecordState::kRest:
      return "rest";
    case RecordState::kNotContent:
      return "not-content";
    case RecordState::kRangeRefused:
      return "range-refused";
    case RecordState::kDelta:
      return "delta";
    case RecordState::kDeltaRefused:
      return "delta-refused";
    case RecordState::kBusy:
      return "busy";
    case RecordState::kBroken:
      return "broken";
    case RecordState::kPaused:
      return "paused";
    case RecordState::kInstalled:
      return "installed";
    case RecordState::kGivenUp:
      return "given-up";
    case RecordState::kFailed:
      return "failed";
  }
  return "?";
}

void RecordStates::Move(size_t index, RecordState to) {
  const RecordState from = states_[index];
  states_[index] = to;
  std::lock_guard<std::mutex> lock(g_traceMutex);
  if (g_trace) g_trace(index, from, to);
}

void RecordStates::Judged(size_t index, bool current, uint64_t installs) {
  judgedAfter_[index] = installs;
  if (current) {
    Move(index, RecordState::kCurrent);
    return;
  }
  // Judged again while its request is out: the transfer's state goes on.
  const RecordState state = states_[index];
  if (state == RecordState::kUnjudged || state == RecordState::kCurrent || state == RecordState::kGivenUp) {
    Move(index, RecordState::kToFetch);
  }
}

void RecordStates::SetTraceForTesting(Trace trace) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_trace = std::move(trace);
}

}  // namespace qrv
