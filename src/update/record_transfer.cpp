#include "update/record_transfer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/text.h"
#include "transport/fault_retry.h"
#include "transport/server.h"

namespace qrv {

namespace {
constexpr long kPartialContent = 206;
constexpr long kRangeNotSatisfiable = 416;
constexpr long kOk = 200;

std::string HexOf(const FileDigest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}
}  // namespace

RecordTransfer::RecordTransfer(RecordStates& states, size_t index, const FileRecord& record,
                               std::unique_ptr<PartialDownload> piece)
    : states_(states), index_(index), record_(record), piece_(std::move(piece)), mayResume_(MayResume(record)) {}

RecordTransfer::~RecordTransfer() {
  if (piece_ != nullptr) piece_->Discard();
}

bool RecordTransfer::SetUp(HttpClient& client, const FileRequestForm& form) {
  client_ = &client;
  rebuild_.reset();
  moved_ = 0;
  framed_ = 0;
  written_ = false;
  offset_ = mayResume_ ? piece_->size() : 0;
  if (offset_ > record_.size) {
    offset_ = 0;
  }
  client.ClearResponse();
  if (offset_ != 0 && offset_ == record_.size) {
    Enter(RecordState::kHeld);
    return false;
  }
  client.SetResponseSink(this, kFrameBytes);
  const uint64_t from = offset_ == 0 ? 0 : offset_ + kFrameBytes;
  client.ClearParams();
  client.SetUrl(ServerUrl(L"/script/get.php"));
  client.AddParam(FormatText(L"f=%d", static_cast<int>(index_)));
  if (form.resume == ResumeForm::kFormField && from != 0) {
    client.AddParam(std::wstring(kResumeField) + L"=" + std::to_wstring(from));
  }
  // A delta replaces a whole answer only; a piece on the card is resumed as it is. Only a listed
  // digest can tell a rebuild that went wrong.
  askedDelta_ = form.deltas && held_ && from == 0 && MayResume(record_);
  if (askedDelta_) {
    const std::string hex = HexOf(held_->digest);
    client.AddParam(std::wstring(kHeldField) + L"=" + std::wstring(hex.begin(), hex.end()));
  }
  client.SetRangeStart(form.resume == ResumeForm::kRangeHeader ? from : 0);
  // A resumed answer is asked for as it stands, so the piece and its offset are always content.
  client.SetAcceptEncoding(from == 0 ? form.encodings : nullptr);
  states_.Move(index_, RecordState::kRequested);
  return true;
}

bool RecordTransfer::AskedRangeAnswered(const std::string& contentRange) const {
  const std::string total = std::to_string(uint64_t{record_.size} + kFrameBytes);
  const std::string expected = "bytes " + std::to_string(offset_ + kFrameBytes) + "-" +
                               std::to_string(uint64_t{record_.size} + kFrameBytes - 1) + "/" + total;
  return contentRange == expected;
}

bool RecordTransfer::DeltaAnswered() const {
  return askedDelta_ && client_->responseStatus() == kOk &&
         client_->ResponseHeader(kDeltaHeader) == "zstd-patch; base=" + HexOf(held_->digest);
}

RecordState RecordTransfer::JudgeHead() const {
  if (AnsweredBusy(*client_)) {
    return RecordState::kBusy;
  }
  if (DeltaAnswered()) {
    return RecordState::kDelta;
  }
  if (offset_ == 0) {
    return RecordState::kWhole;
  }
  const long status = client_->responseStatus();
  if (status == kRangeNotSatisfiable) {
    return RecordState::kRangeRefused;
  }
  if (status == kPartialContent) {
    return AskedRangeAnswered(client_->ResponseHeader("Content-Range")) ? RecordState::kRest
                                                                        : RecordState::kRangeRefused;
  }
  // A server or proxy that ignored the range answers whole.
  return RecordState::kWhole;
}

void RecordTransfer::Enter(RecordState state) {
  states_.Move(index_, state);
  if (state == RecordState::kDelta) {
    // Rebuilt into the piece's file; the card's copy is only read.
    written_ = piece_->Restart();
    piece_->Close();
    rebuild_ = std::make_unique<DeltaRebuild>();
    if (!written_ ||
        rebuild_->Begin(held_->path, piece_->contentName(), record_.size) != DeltaRebuild::Result::kRebuilt) {
      rebuild_.reset();
      states_.Move(index_, RecordState::kDeltaRefused);
    }
    return;
  }
  if (state == RecordState::kWhole) {
    digest_.Start(record_.size >= kDigestBehindBytes);
    written_ = piece_->Restart();
    return;
  }
  if (state == RecordState::kRest || state == RecordState::kHeld) {
    digest_.Start(record_.size >= kDigestBehindBytes);
    written_ = piece_->ReadBack([this](const char* data, size_t size) { digest_.Add(data, size); }) &&
               (state == RecordState::kHeld || piece_->Continue());
  }
}

void RecordTransfer::Take(const char* data, size_t size) {
  if (state() == RecordState::kRequested) {
    const RecordState byHead = JudgeHead();
    if (byHead != RecordState::kWhole && byHead != RecordState::kDelta) {
      Enter(byHead);
    } else {
      // A whole answer is content only behind its frame: an error page leaves the piece alone.
      const size_t frame = std::min<size_t>(size, kFrameBytes - framed_);
      std::memcpy(frame_ + framed_, data, frame);
      framed_ += static_cast<uint32_t>(frame);
      data += frame;
      size -= frame;
      if (framed_ < kFrameBytes) return;
      Enter(std::memcmp(frame_, "BF", kFrameBytes) == 0 ? byHead : RecordState::kNotContent);
    }
  }
  if (state() == RecordState::kDelta) {
    // A cut delta is asked for again from its start: its bytes are no progress of the file.
    if (size != 0 && !rebuild_->Take(data, size)) {
      rebuild_.reset();
      states_.Move(index_, RecordState::kDeltaRefused);
    }
    return;
  }
  if (state() != RecordState::kWhole && state() != RecordState::kRest) return;
  if (size == 0) return;
  moved_ += size;
  digest_.Add(data, size);
  written_ = written_ && piece_->Write(data, size);
}

void RecordTransfer::Ended(CURLcode result, bool truncated) {
  if (piece_ != nullptr && state() != RecordState::kHeld) {
    piece_->Close();
  }
  if (result != CURLE_OK && !truncated) {
    rebuild_.reset();
    states_.Move(index_, RecordState::kBroken);
    return;
  }
  if (state() == RecordState::kDelta) {
    FinishRebuild();
    return;
  }
  if (state() == RecordState::kRequested) {
    // No byte came behind the head (or not a whole frame): only the head can say more.
    const RecordState byHead = JudgeHead();
    Enter(byHead == RecordState::kWhole ? RecordState::kNotContent : byHead);
  }
}

void RecordTransfer::FinishRebuild() {
  const DeltaRebuild::Result result = rebuild_->Finish();
  // Unmapped before anything replaces the card's copy.
  rebuild_.reset();
  if (result != DeltaRebuild::Result::kRebuilt) {
    states_.Move(index_, RecordState::kDeltaRefused);
    return;
  }
  // Checked as any file is: the digest of what is on the card, against the listed one.
  digest_.Start(record_.size >= kDigestBehindBytes);
  written_ = piece_->ReadBack([this](const char* data, size_t size) { digest_.Add(data, size); });
}

void RecordTransfer::ResumeNoMore() {
  if (piece_->Restart()) {
    piece_->Close();
  }
  mayResume_ = false;
}

void RecordTransfer::End(RecordState state, bool keepPiece) {
  if (piece_ != nullptr) {
    piece_->Close();
    if (!keepPiece) piece_->Discard();
    piece_.reset();
  }
  states_.Move(index_, state);
}

uint64_t RecordTransfer::AnswerLength(const HttpClient& client) const {
  if (Rebuilt()) return kFrameBytes + uint64_t{record_.size};
  return (Resumed() ? kFrameBytes + offset_ : 0) + client.responseLength();
}

const char* RecordTransfer::AnswerHead(const HttpClient& client) const {
  return Resumed() || Rebuilt() ? "BF" : client.response();
}

bool RecordTransfer::Finish(FileDigest* digest) {
  const bool content = state() == RecordState::kWhole || state() == RecordState::kRest ||
                       state() == RecordState::kHeld || state() == RecordState::kDelta;
  return content && digest_.Finish(digest);
}

bool RecordTransfer::Install(const std::wstring& target) {
  if (!written_ || !piece_->Install(target)) {
    return false;
  }
  // Installed: the store's slot is free, nothing is left to discard.
  piece_.reset();
  return true;
}

}  // namespace qrv
