// The download of one listed file: its request, the checks of its answer, and the move of its
// content into place. The update run calls it for every record it must fetch; what a download
// keeps between attempts (a partial file to resume from, requests in flight) belongs here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/worker_job.h"
#include "transport/http_client.h"
#include "transport/transfer_pool.h"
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
// The same request made ready on `client` without sending it.
void SetUpFileRequest(HttpClient& client, int index);

// Creates every folder before each backslash of `path`; false on a failure other than "exists".
[[nodiscard]] bool CreateParentDirectories(const std::wstring& path);

// Several files travel at once, each over a connection of its own that carries `session`'s
// cookies, while the run takes them strictly in list order: a request sent ahead of its record's
// turn only lands in the record's partial, and what arrived for records the run never reaches is
// thrown away.
class FileDownload {
 public:
  // `answerLimit` is the longest answer taken: the largest listed file and its frame. `ahead`,
  // when there is one, is paused while a file is moved into place.
  // `store` keeps what arrived of a file whose transfer broke, for the next attempt or run;
  // `retry` says how long the run still tries again after a transfer fault.
  FileDownload(WorkerJob& job, HttpClient& session, uint32_t answerLimit, DigestsAhead* ahead, ResumeStore& store,
               FaultRetry& retry, size_t inFlight = kFilesInFlight);
  ~FileDownload();
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  // Sends the request for record `index` ahead of its turn; false when every connection is taken
  // (or the record's partial cannot be had).
  bool Prefetch(size_t index, const FileRecord& record);
  [[nodiscard]] bool Prefetched(size_t index) const { return SlotOf(index) >= 0; }
  // Forgets record `index`'s request and whatever it brought (the record needs no fetch after all).
  void Drop(size_t index);

  // Fetches record `index` to the card under `path` (sent ahead or now), reporting each step in
  // the status box, and records the digest of what was written in `record`. A transfer that
  // breaks, stalls or cannot connect is tried again from what arrived while `retry` allows. A
  // partial left for the same listed content is resumed (Range), and then installed only when the
  // whole content has the listed size and digest; otherwise the file is fetched whole once more.
  // False, after the failure's message, when the update must stop.
  [[nodiscard]] bool Fetch(size_t index, FileRecord& record, const std::wstring& path);
  // Files moved into place so far: a judgement of the card made before the last of them may be
  // out of date.
  [[nodiscard]] uint64_t installs() const { return installs_; }

  // Requests in flight at once: enough to hide the round trips of small files on a long link.
  static constexpr size_t kFilesInFlight = 6;
  // A file whose content takes this long is digested on a second thread while it arrives.
  static constexpr uint32_t kDigestBehindBytes = 256 * 1024;

 private:
  struct Slot;
  int SlotOf(size_t index) const;
  // Sends the slot's request (again), from what its partial holds when it may resume.
  void Send(int slot);
  // Keeps every transfer moving for `milliseconds`: the pause before a retry.
  void DriveFor(unsigned milliseconds);
  // Ends the slot's use; a partial it still holds is discarded unless `keepPartial`.
  void Free(int slot, bool keepPartial = false);
  bool Refuse(const std::wstring& message);
  // The report of a framed answer's content, its checks' outcome and the move into place.
  bool Install(Slot& slot, FileRecord& record, const std::wstring& path, int number, uint64_t contentLength,
               FileAnswer check, bool asListed, const FileDigest& digest);

  WorkerJob& job_;
  const uint32_t answerLimit_;
  DigestsAhead* const ahead_;
  ResumeStore& store_;
  FaultRetry& retry_;
  TransferPool pool_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t installs_ = 0;
};

}  // namespace qrv
