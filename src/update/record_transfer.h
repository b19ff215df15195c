// One record's request and its answer: what is asked for (the whole file, or the rest after the
// record's piece on the card), what the answer turns out to be, and where its content goes (the
// piece, and the digest as it arrives). Only content that is the asked one is ever stored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/http_client.h"
#include "update/background_digest.h"
#include "update/delta_rebuild.h"
#include "update/digest.h"
#include "update/file_record.h"
#include "update/record_state.h"
#include "update/resume_store.h"

namespace qrv {

// A file answer is framed by "BF" ahead of the content.
constexpr uint32_t kFrameBytes = 2;

// How the resume point travels: as a Range header (any server; a proxy may drop it on a POST),
// or, for a server that said it understands it, as a form field beside "f=", which every proxy
// passes on.
enum class ResumeForm { kRangeHeader, kFormField };
// The field that carries the resume point: the answer's byte offset, as in "Range: bytes=N-".
constexpr wchar_t kResumeField[] = L"from";
// The field that names the card's older copy by its MD5 (lowercase hex), and the answer header
// that marks a delta from it.
constexpr wchar_t kHeldField[] = L"have";
constexpr char kDeltaHeader[] = "X-Qrv-Delta";

// What a file request carries beyond the classic form, each only for a server that named it in
// its features.
struct FileRequestForm {
  ResumeForm resume = ResumeForm::kRangeHeader;
  const char* encodings = nullptr;  // the Accept-Encoding offer of a whole answer; null: none
  bool deltas = false;              // the request names the card's older copy when there is one
};

// The card's copy of a record as it was judged: not the listed content, but one a delta may
// rebuild it from.
struct HeldCopy {
  std::wstring path;
  FileDigest digest{};
};

class RecordTransfer : public ResponseSink {
 public:
  RecordTransfer(RecordStates& states, size_t index, const FileRecord& record, std::unique_ptr<PartialDownload> piece);
  ~RecordTransfer() override;
  RecordTransfer(const RecordTransfer&) = delete;
  RecordTransfer& operator=(const RecordTransfer&) = delete;

  size_t index() const { return index_; }
  const FileRecord& record() const { return record_; }
  RecordState state() const { return states_.of(index_); }

  // Makes the record's request ready on `client`, from what the piece holds when it may resume.
  // False when the piece already holds the whole listed content, so nothing needs asking.
  [[nodiscard]] bool SetUp(HttpClient& client, const FileRequestForm& form);
  // The card's older copy: the whole request then asks for a delta from it.
  void Holds(const HeldCopy& copy) { held_ = copy; }
  // The delta from the card's copy did not make the listed file: from now on it is not asked for.
  void DeltaNoMore() { held_.reset(); }
  void Take(const char* data, size_t size) override;
  // The lane ended with `result`: the answer is judged by its head if no byte said more.
  void Ended(CURLcode result, bool truncated);
  // The piece and what came after do not make the listed file, or the server would not give the
  // asked piece: from now on only the whole file is asked for.
  void ResumeNoMore();
  // Leaves the record's way at `state` (given up or failed); the piece stays on the card only
  // when `keepPiece`.
  void End(RecordState state, bool keepPiece);

  // The answer as the checks of a file answer see it: a resumed one counts as the whole answer
  // it completes, its frame and all of the content.
  uint64_t AnswerLength(const HttpClient& client) const;
  const char* AnswerHead(const HttpClient& client) const;
  bool Resumed() const { return state() == RecordState::kRest || state() == RecordState::kHeld; }
  // The content was rebuilt from the card's copy and a delta.
  bool Rebuilt() const { return state() == RecordState::kDelta; }
  // Content bytes stored by this attempt: progress, when a later attempt resumes from them.
  uint64_t moved() const { return moved_; }
  bool mayResume() const { return mayResume_; }
  // The digest of the whole content on the card; false when there is none.
  [[nodiscard]] bool Finish(FileDigest* digest);
  // Moves the content over `target`; false when the card refused a write or the move.
  [[nodiscard]] bool Install(const std::wstring& target);

  // A file whose content takes this long is digested on a second thread while it arrives.
  static constexpr uint32_t kDigestBehindBytes = 256 * 1024;

 private:
  // What the answer's head says, before any content: busy, another range than asked, the asked
  // rest, or a whole answer whose frame decides the rest.
  RecordState JudgeHead() const;
  bool DeltaAnswered() const;
  // The rebuild's end: its content read back into the digest, or the delta refused.
  void FinishRebuild();
  void Enter(RecordState state);
  bool AskedRangeAnswered(const std::string& contentRange) const;

  RecordStates& states_;
  const size_t index_;
  const FileRecord record_;
  std::unique_ptr<PartialDownload> piece_;
  BackgroundDigest digest_;
  const HttpClient* client_ = nullptr;
  bool mayResume_ = false;
  std::optional<HeldCopy> held_;
  bool askedDelta_ = false;
  std::unique_ptr<DeltaRebuild> rebuild_;
  uint64_t offset_ = 0;  // content bytes the piece held when the request went out
  uint64_t moved_ = 0;
  bool written_ = false;  // every stored byte reached the card
  char frame_[kFrameBytes] = {};
  uint32_t framed_ = 0;
};

}  // namespace qrv
