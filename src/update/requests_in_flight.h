// The file requests of a run that travel at once: which record's request rides on which lane of
// the pool, what is sent ahead of its turn, what gives way, and that nothing is still on its way
// to the server when the run's closing request goes out. The download of one file (FileDownload)
// takes its record's transfer from here at its turn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "transport/http_client.h"
#include "transport/transfer_pool.h"
#include "update/record_state.h"
#include "update/record_transfer.h"
#include "update/resume_store.h"

namespace qrv {

class RequestsInFlight {
 public:
  // `answerLimit` is the longest answer taken: the largest listed file and its frame. `store`
  // holds the records' pieces on the card; `form` is what a file request may carry. `held`, by
  // record, is the card's older copy a judgement found (none: no delta is asked for it).
  RequestsInFlight(HttpClient& session, RecordStates& states, ResumeStore& store, uint32_t answerLimit,
                   const FileRequestForm& form, const std::vector<std::optional<HeldCopy>>* held = nullptr,
                   size_t lanes = kFilesInFlight);
  ~RequestsInFlight();
  RequestsInFlight(const RequestsInFlight&) = delete;
  RequestsInFlight& operator=(const RequestsInFlight&) = delete;

  // Sends the request for record `index` ahead of its turn; false when every lane is taken (or
  // the record's piece cannot be had).
  bool SendAhead(size_t index, const FileRecord& record);
  [[nodiscard]] bool Sent(size_t index) const { return LaneOf(index) >= 0; }
  // Gives up record `index`'s request and whatever it brought (it needs no fetch after all).
  void Drop(size_t index);
  // Record `index`'s transfer at its turn, sent now when it was not (the farthest record gives
  // way when every lane is taken); null when no piece of the card can be had for it.
  RecordTransfer* Turn(size_t index, const FileRecord& record);
  // Drives every transfer until `transfer`'s has ended, its progress shown meanwhile.
  void WaitFor(RecordTransfer& transfer, void* progressData);
  HttpClient& client(const RecordTransfer& transfer) { return pool_.client(LaneOf(transfer.index())); }
  // Keeps every transfer moving for `milliseconds` (a pause before asking again), then asks
  // again from what the record's piece holds.
  void SendAgain(RecordTransfer& transfer, unsigned milliseconds);
  // Ends the record's way at `state`; its piece stays on the card when `keepPiece`.
  void Finish(RecordTransfer& transfer, RecordState state, bool keepPiece = false);
  // Before the closing request: every request still out gets the head of its answer or fails
  // (within the transfers' own time-outs) and is then given up, so the server has seen each of
  // them before the closing one.
  void SettleBeforeClosing();

  // Requests in flight at once: enough to hide the round trips of small files on a long link.
  static constexpr size_t kFilesInFlight = 6;

 private:
  int LaneOf(size_t index) const;
  void Send(int lane);
  // Waits (bounded by the transfer's time-outs) until the server has answered the lane's request
  // or it failed, so a request given up can never reach the server later.
  void SettleHead(int lane);
  void Free(int lane, RecordState state, bool keepPiece = false);

  RecordStates& states_;
  ResumeStore& store_;
  const FileRequestForm form_;
  const std::vector<std::optional<HeldCopy>>* const held_;
  // The record's transfer, told of the card's copy it may be rebuilt from.
  std::unique_ptr<RecordTransfer> Transfer(size_t index, const FileRecord& record,
                                           std::unique_ptr<PartialDownload> piece);
  TransferPool pool_;
  std::vector<std::unique_ptr<RecordTransfer>> transfers_;  // by lane; null when free
};

}  // namespace qrv
