// The wire side of an update: the file record, the file-list request body, and how the
// server's answers are classified and decoded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "core/worker_job.h"
#include "update/file_record.h"

namespace qrv {

constexpr size_t kListHeaderBytes = 4;
constexpr size_t kMinListAnswerBytes = 30;
// The longest answer a list of 65535 records can be.
constexpr uint64_t kMaxListAnswerBytes = kListHeaderBytes + kFileRecordSize * 65535ull;
// "Client Update: " and then the URL, which starts with the scheme AnswerUrlScheme names.
constexpr const char kClientUpdateLabel[] = "Client Update: ";
constexpr size_t kClientUpdateUrlOffset = 15;
// What the HTTP client's URL buffer holds, terminator excluded.
constexpr size_t kMaxDownloadUrlBytes = 499;
constexpr const wchar_t kClientVersion[] = L"340";
constexpr const char kSelfCopyName[] = "Support\\updater\\qrv-i.exe";

// The name up to its NUL, or all 248 bytes when the field has none.
std::string RecordName(const FileRecord& record);
// True when the field holds a NUL, so the name is a proper zero-terminated text.
bool RecordNameTerminated(const FileRecord& record);
// A name that stays inside the card root: not empty, relative, no drive, no ".." component,
// no ':' and no control character.
bool IsSafeRecordName(const FileRecord& record);

// "serial=...&pwd=...[&notify=1][&batch=1]&clientversion=340", the two values form-encoded.
std::wstring BuildFileListBody(const WorkerJob& job);

enum class ListAnswerKind {
  kFileList,
  kClientUpdate,
  kLoginFailure,
  kInvalidShort,      // fewer than 2 bytes
  kInvalidBadPrefix,  // 'C' without "Client Update: " and the server's scheme, or a URL the client cannot take
  kInvalidShortList,  // 'L' below 30 bytes
  kInvalidCount,      // 'L' whose length is not 4 + 284 x count ("#2")
  kInvalidOtherKind,  // any other first byte
};

struct ListAnswer {
  ListAnswerKind kind = ListAnswerKind::kInvalidShort;
  uint16_t count = 0;  // kFileList
  std::string url;     // kClientUpdate
};

// `held` is the first bytes of an answer whose full length is `length`; fewer are held only
// when the answer outgrew what the client keeps (then `length` exceeds `held`).
ListAnswer ClassifyListAnswer(const char* bytes, size_t held, uint64_t length);

// How the run reports an answer that ends it: the status line (empty for none), the message
// and its icon.
struct AnswerOutcome {
  bool postError = false;
  std::wstring message;
  unsigned icon = 0;
};
AnswerOutcome OutcomeOf(ListAnswerKind kind);

// Tests make the run's large allocations (the decoded list, the transfer buffer) fail above
// this many bytes; 0 means no limit.
void SetAllocationLimitForTesting(uint64_t bytes);
bool AllocationWithinTestLimit(uint64_t bytes);

// Decodes `count` wire records that follow the 4-byte header; false when memory runs out.
bool DecodeFileList(const char* answer, uint16_t count, std::vector<FileRecord>* list);

// What our own server understands beyond the classic protocol, in a header of its file-list
// answer ("X-Qrv-Features: resume, outcome"); without it every request stays the classic one.
constexpr char kFeaturesHeader[] = "X-Qrv-Features";
// The resume point travels as a form field beside "f=", which a proxy passes on with the POST.
constexpr char kResumeFeature[] = "resume";
// Compressed answers the updater then offers to take (Accept-Encoding), and deltas against the
// card's older copy it then asks for (have=<its MD5>).
constexpr char kZstdFeature[] = "zstd";
constexpr char kGzipFeature[] = "gzip";
constexpr char kDeltaFeature[] = "delta";
// True when the header's comma-separated tokens (any case, spaces around) name `token`.
bool ServerOffers(const std::string& header, const char* token);

enum class FileAnswer {
  kOk,
  kTransferFailed,  // the transfer did not complete
  kWrongLength,     // under 3 bytes, over the transfer buffer, or cut off
  kNotFramed,       // does not start with "BF"
};
// Steps 1 to 3 of checking a file answer against the run's transfer buffer size.
FileAnswer ValidateFileAnswer(bool transferOk, bool truncated, uint64_t length, uint64_t bufferSize, const char* bytes);

}  // namespace qrv
