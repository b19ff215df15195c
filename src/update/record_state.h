// A listed record's way through one run, as one state: judged, asked for, answered, installed or
// given up. Every change goes through RecordStates::Move, which can trace it, so a record's story
// is read in one place instead of pieced together from flags.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qrv {

enum class RecordState : uint8_t {
  kUnjudged,      // the card's copy not looked at yet
  kCurrent,       // the card holds what the record lists: nothing to fetch
  kToFetch,       // to be fetched, nothing asked yet
  kRequested,     // the request is out, no byte of content taken yet
  kHeld,          // the card's piece already holds the whole content: nothing was asked
  kWhole,         // the answer brings the whole file: the piece starts over
  kRest,          // the answer brings the rest after the piece (206 with the asked Content-Range)
  kNotContent,    // the answer is not content (an error page): nothing stored, judged as an answer
  kRangeRefused,  // the answer is not the asked piece (416, another Content-Range): asked again whole
  kDelta,         // the answer is a delta from the card's copy, rebuilt into the piece as it arrives
  kDeltaRefused,  // the delta does not rebuild the file from the card's copy: asked again whole
  kBusy,          // the server or its proxy answered 503: asked again after a pause
  kBroken,        // the transfer broke, stalled or could not connect
  kPaused,        // waiting to be asked again
  kInstalled,     // moved into place with the listed size and digest
  kGivenUp,       // dropped: not the record's turn after all, or the run stopped
  kFailed,        // the run stops at this record
};

const char* RecordStateName(RecordState state);

class RecordStates {
 public:
  explicit RecordStates(size_t count) : states_(count, RecordState::kUnjudged), judgedAfter_(count, 0) {}

  RecordState of(size_t index) const { return states_[index]; }
  // The one place a record's state changes.
  void Move(size_t index, RecordState to);
  // The installs the run had made when the record was last judged.
  uint64_t judgedAfter(size_t index) const { return judgedAfter_[index]; }
  void Judged(size_t index, bool current, uint64_t installs);

  // Tests see every change: the record's index, the state it left and the one it took.
  using Trace = std::function<void(size_t index, RecordState from, RecordState to)>;
  static void SetTraceForTesting(Trace trace);

 private:
  std::vector<RecordState> states_;
  std::vector<uint64_t> judgedAfter_;
};

}  // namespace qrv
