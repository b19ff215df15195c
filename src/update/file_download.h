// The download of one listed file: its request, the checks of its answer, and the move of its
// content into place. The update run calls it for every record it must fetch; what a download
// keeps between attempts (a partial file to resume from, requests in flight) belongs here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/worker_job.h"
#include "transport/http_client.h"
#include "update/background_digest.h"
#include "update/digests_ahead.h"
#include "update/fault_retry.h"
#include "update/protocol.h"
#include "update/resume_store.h"

namespace qrv {

// A file answer is framed by "BF" ahead of the content.
constexpr uint32_t kFrameBytes = 2;

// Asks get.php for the file of list index `index` (-1 tells the server the run is over).
[[nodiscard]] CURLcode PostFileRequest(HttpClient& client, int index);

// Creates every folder before each backslash of `path`; false on a failure other than "exists".
[[nodiscard]] bool CreateParentDirectories(const std::wstring& path);

class FileDownload {
 public:
  // `answerLimit` is the longest answer taken: the largest listed file and its frame. `ahead`,
  // when there is one, is paused while a file is moved into place.
  // `store` keeps what arrived of a file whose transfer broke, for the next attempt or run;
  // `retry` says how long the run still tries again after a transfer fault.
  FileDownload(WorkerJob& job, HttpClient& client, uint32_t answerLimit, DigestsAhead* ahead, ResumeStore& store,
               FaultRetry& retry);

  // Fetches record `index` to the card under `path`, reporting each step in the status box, and
  // records the digest of what was written in `record`. A transfer that breaks, stalls or cannot
  // connect is tried again from what arrived while `retry` allows. A partial left for the same listed
  // content is resumed (Range), and then installed only when the whole content has the listed
  // size and digest; otherwise the file is fetched whole once more. False, after the failure's
  // message, when the update must stop.
  [[nodiscard]] bool Fetch(size_t index, FileRecord& record, const std::wstring& path);

  // A file whose content takes this long is digested on a second thread while it arrives.
  static constexpr uint32_t kDigestBehindBytes = 256 * 1024;

 private:
  bool Refuse(const std::wstring& message);

  WorkerJob& job_;
  HttpClient& client_;
  const uint32_t answerLimit_;
  DigestsAhead* const ahead_;
  ResumeStore& store_;
  FaultRetry& retry_;
  BackgroundDigest contentDigest_;
};

}  // namespace qrv
