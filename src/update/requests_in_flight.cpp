#include "update/requests_in_flight.h"

#include <algorithm>
#include <chrono>

#include "core/status_channel.h"

namespace qrv {

RequestsInFlight::RequestsInFlight(HttpClient& session, RecordStates& states, ResumeStore& store, uint32_t answerLimit,
                                   const FileRequestForm& form, const std::vector<std::optional<HeldCopy>>* held,
                                   size_t lanes)
    : states_(states), store_(store), form_(form), held_(held), pool_(session, lanes) {
  transfers_.resize(pool_.lanes());
  for (size_t i = 0; i < pool_.lanes(); ++i) {
    HttpClient& client = pool_.client(static_cast<int>(i));
    // Whatever the server sends beyond the limit is never read (a limit of 0 would mean none).
    client.SetResponseLimit(std::max<uint32_t>(answerLimit, 1));
    client.SetProgressCallback(&OnFileProgress);
  }
}

RequestsInFlight::~RequestsInFlight() {
  for (size_t i = 0; i < transfers_.size(); ++i) {
    if (transfers_[i] != nullptr) Free(static_cast<int>(i), RecordState::kGivenUp);
  }
}

int RequestsInFlight::LaneOf(size_t index) const {
  for (size_t i = 0; i < transfers_.size(); ++i) {
    if (transfers_[i] != nullptr && transfers_[i]->index() == index) return static_cast<int>(i);
  }
  return -1;
}

void RequestsInFlight::Free(int lane, RecordState state, bool keepPiece) {
  pool_.Release(lane);
  HttpClient& client = pool_.client(lane);
  client.SetResponseSink(nullptr, 0);
  client.SetProgressData(nullptr);
  client.SetRangeStart(0);
  client.SetAcceptEncoding(nullptr);
  client.ClearResponse();
  transfers_[lane]->End(state, keepPiece);
  transfers_[lane].reset();
}

bool RequestsInFlight::SendAhead(size_t index, const FileRecord& record) {
  const int lane = pool_.FreeLane();
  if (lane < 0) {
    return false;
  }
  // The content goes to the record's piece and into the digest as it arrives; only a complete,
  // listed content is moved into place, and only at its record's turn.
  std::unique_ptr<PartialDownload> piece = store_.Open(record);
  if (piece == nullptr) {
    return false;
  }
  transfers_[lane] = Transfer(index, record, std::move(piece));
  Send(lane);
  return true;
}

std::unique_ptr<RecordTransfer> RequestsInFlight::Transfer(size_t index, const FileRecord& record,
                                                           std::unique_ptr<PartialDownload> piece) {
  auto transfer = std::make_unique<RecordTransfer>(states_, index, record, std::move(piece));
  if (held_ != nullptr && index < held_->size() && (*held_)[index]) transfer->Holds(*(*held_)[index]);
  return transfer;
}

void RequestsInFlight::Send(int lane) {
  RecordTransfer& transfer = *transfers_[lane];
  HttpClient& client = pool_.client(lane);
  pool_.Release(lane);
  if (!transfer.SetUp(client, form_)) {
    pool_.Settle(lane, CURLE_OK);
    return;
  }
  pool_.Start(lane);
}

void RequestsInFlight::SettleHead(int lane) {
  while (pool_.state(lane) == TransferPool::LaneState::kInFlight && !pool_.Answering(lane)) {
    pool_.Drive(100);
  }
}

void RequestsInFlight::Drop(size_t index) {
  const int lane = LaneOf(index);
  if (lane < 0) return;
  SettleHead(lane);
  Free(lane, RecordState::kGivenUp);
}

RecordTransfer* RequestsInFlight::Turn(size_t index, const FileRecord& record) {
  if (!Sent(index) && !SendAhead(index, record) && pool_.FreeLane() < 0) {
    // Every lane carries a later record: the farthest one gives way and is sent again later.
    size_t farthest = 0;
    for (const auto& transfer : transfers_) {
      if (transfer != nullptr) farthest = std::max(farthest, transfer->index());
    }
    Drop(farthest);
    static_cast<void>(SendAhead(index, record));
  }
  const int lane = LaneOf(index);
  return lane < 0 ? nullptr : transfers_[lane].get();
}

void RequestsInFlight::WaitFor(RecordTransfer& transfer, void* progressData) {
  const int lane = LaneOf(transfer.index());
  HttpClient& client = pool_.client(lane);
  // Only the file whose turn it is moves the per-file bar.
  client.SetProgressData(progressData);
  pool_.WaitFor(lane);
  client.SetProgressData(nullptr);
  client.SetResponseSink(nullptr, 0);
  if (transfer.state() != RecordState::kHeld) {
    transfer.Ended(pool_.result(lane), client.responseTruncated());
  }
}

void RequestsInFlight::SendAgain(RecordTransfer& transfer, unsigned milliseconds) {
  states_.Move(transfer.index(), RecordState::kPaused);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pool_.Drive(static_cast<int>(left));
  }
  Send(LaneOf(transfer.index()));
}

void RequestsInFlight::Finish(RecordTransfer& transfer, RecordState state, bool keepPiece) {
  Free(LaneOf(transfer.index()), state, keepPiece);
}

void RequestsInFlight::SettleBeforeClosing() {
  for (size_t lane = 0; lane < transfers_.size(); ++lane) {
    if (transfers_[lane] == nullptr) continue;
    SettleHead(static_cast<int>(lane));
    Free(static_cast<int>(lane), RecordState::kGivenUp);
  }
}

}  // namespace qrv
