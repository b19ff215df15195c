// The download of one listed file at its turn: its answer judged, asked again after a fault or a
// busy answer, and its content moved into place. What travels at once, and ahead of its turn,
// is RequestsInFlight's; what the run shows when a file ends it is the run's, from the outcome.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/texts.h"
#include "core/worker_job.h"
#include "transport/fault_retry.h"
#include "transport/http_client.h"
#include "update/digests_ahead.h"
#include "update/protocol.h"
#include "update/record_transfer.h"
#include "update/requests_in_flight.h"

namespace qrv {

// Asks get.php for the file of list index `index` (-1 tells the server the run is over).
[[nodiscard]] CURLcode PostFileRequest(HttpClient& client, int index);

// Creates every folder before each backslash of `path`; false on a failure other than "exists".
[[nodiscard]] bool CreateParentDirectories(const std::wstring& path);

// How a record's turn ended, carried up to the run, which alone reports it.
struct FileOutcome {
  enum class Kind {
    kInstalled,
    kTransferFailed,      // download failure (1)
    kWrongLength,         // download failure (2)
    kNotFramed,           // download failure (3)
    kNotAsListed,         // download failure (4): not the listed size and digest
    kCannotCreateFolder,  // a folder of the path, or a name that leaves the card root
    kCannotCreateFile,    // the file, or its piece, cannot be written
  };
  Kind kind = Kind::kInstalled;
  size_t index = 0;

  bool ok() const { return kind == Kind::kInstalled; }
};

// What the run shows for an outcome that ends the loop: " Error" in the status box or not, the
// message box's text and the text it was made from.
struct OutcomeReport {
  bool postError = false;
  std::wstring message;
  TextId text = kTextNone;
};
OutcomeReport ReportOf(const FileOutcome& outcome);

class FileDownload {
 public:
  // `ahead`, when there is one, is paused while a file is moved into place; `retry` says how
  // long the run still asks again after a fault or a busy answer.
  FileDownload(WorkerJob& job, RequestsInFlight& inFlight, uint32_t answerLimit, DigestsAhead* ahead,
               FaultRetry& retry);

  // Fetches record `index` to the card under `path` (sent ahead or now), reporting each step in
  // the status box, and records the digest of what was written in `record`. A transfer that
  // breaks, stalls or cannot connect, or that a busy server answers with 503, is asked again
  // from what arrived while `retry` allows. A piece left for the same listed content is resumed,
  // and then installed only when the whole content has the listed size and digest; otherwise
  // the file is fetched whole once more.
  [[nodiscard]] FileOutcome Fetch(size_t index, FileRecord& record, const std::wstring& path);
  // Files moved into place so far: a judgement of the card made before the last of them may be
  // out of date.
  [[nodiscard]] uint64_t installs() const { return installs_; }

 private:
  // The report of a framed answer's content, its checks' outcome and the move into place.
  FileOutcome Install(RecordTransfer& transfer, FileRecord& record, const std::wstring& path, uint64_t contentLength,
                      FileAnswer check, bool asListed, const FileDigest& digest);

  WorkerJob& job_;
  RequestsInFlight& inFlight_;
  const uint32_t answerLimit_;
  DigestsAhead* const ahead_;
  FaultRetry& retry_;
  uint64_t installs_ = 0;
};

}  // namespace qrv
