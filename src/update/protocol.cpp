#include "update/protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "core/texts.h"
#include "platform/text.h"
#include "platform/window.h"
#include "transport/http_client.h"
#include "transport/server.h"

namespace qrv {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The search is bounded by the field. Building the string from a bare pointer would read past the
// name when all of its bytes are used and no NUL follows.
std::string RecordName(const FileRecord& record) {
  const void* end = std::memchr(record.name, 0, kRecordNameBytes);
  if (end == nullptr) {
    return std::string(record.name, kRecordNameBytes);
  }
  return std::string(record.name, static_cast<const char*>(end) - record.name);
}

bool RecordNameTerminated(const FileRecord& record) { return std::memchr(record.name, 0, kRecordNameBytes) != nullptr; }

bool IsSafeRecordName(const FileRecord& record) {
  if (!RecordNameTerminated(record)) {
    return false;
  }
  const std::string name = RecordName(record);
  if (name.empty() || IsSeparator(name[0])) {
    return false;
  }
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and fall
  // below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ':') {
      return false;
    }
  }
  // Walk the components; ".." anywhere could climb out of the card root.
  size_t start = 0;
  // For "a\..\b" start takes the values 0 and 2, and the two bytes at 2 refuse the name; "a..b" is
  // one component and passes. The bound includes name.size() for the empty component after a
  // trailing separator, a position compare still accepts.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) {
      ++end;
    }
    if (name.compare(start, end - start, "..") == 0) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Both values are encoded so that a '&' or '=' inside them is not read as a field boundary. The
// flags are sent only when set.
std::wstring BuildFileListBody(const WorkerJob& job) {
  std::wstring body = L"serial=" + HttpClient::EncodeFormValue(job.serial);
  body += L"&pwd=" + HttpClient::EncodeFormValue(job.password);
  if (job.notify != 0) {
    body += L"&notify=1";
  }
  if (job.batch != 0) {
    body += L"&batch=1";
  }
  body += L"&clientversion=";
  body += kClientVersion;
  return body;
}

ListAnswer ClassifyListAnswer(const char* bytes, size_t held, uint64_t length) {
  ListAnswer answer;
  if (length < 2 || held < 2) {
    answer.kind = ListAnswerKind::kInvalidShort;
    return answer;
  }
  switch (bytes[0]) {
    case 'C': {
      answer.kind = ListAnswerKind::kInvalidBadPrefix;
      // An https server's answers name https addresses only: a plain one would fetch the new
      // copy unverified.
      const char* scheme = AnswerUrlScheme();
      const size_t schemeBytes = std::strlen(scheme);
      const size_t prefixBytes = kClientUpdateUrlOffset + schemeBytes;
      // The comparisons below read prefixBytes bytes, so that many must be held. A scheme of 8
      // characters needs 15 + 8 = 23.
      if (length < prefixBytes || held < prefixBytes) {
        return answer;
      }
      if (std::memcmp(bytes, kClientUpdateLabel, kClientUpdateUrlOffset) != 0 ||
          std::memcmp(bytes + kClientUpdateUrlOffset, scheme, schemeBytes) != 0) {
        return answer;
      }
      // The URL must fit the client's buffer whole, with nothing cut and no NUL inside.
      const uint64_t urlBytes = length - kClientUpdateUrlOffset;
      if (length != held || urlBytes > kMaxDownloadUrlBytes) {
        return answer;
      }
      // Since length equals held here, the copy reads only bytes that are present. The longest
      // answer to get this far is 15 + 499 = 514 bytes.
      std::string url(bytes + kClientUpdateUrlOffset, urlBytes);
      if (url.find('\0') != std::string::npos) {
        return answer;
      }
      answer.kind = ListAnswerKind::kClientUpdate;
      answer.url = std::move(url);
      return answer;
    }
    case 'I':
      answer.kind = ListAnswerKind::kLoginFailure;
      return answer;
    case 'L': {
      if (length < kMinListAnswerBytes) {
        answer.kind = ListAnswerKind::kInvalidShortList;
        return answer;
      }
      // A cut answer is the wrong length whatever its count says, and may hold no count at all.
      if (length != held) {
        answer.kind = ListAnswerKind::kInvalidCount;
        return answer;
      }
      // The count is big-endian: bytes 01 02 give 258. The casts keep a byte of 0x80 or more from
      // being sign-extended into the result.
      const uint16_t count =
          static_cast<uint16_t>((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]));
      // Two records need exactly 4 + 2 x 284 = 572 bytes. A count of zero would need 4, which the
      // minimum length above has already refused, so kFileList implies at least one record.
      if (length != kListHeaderBytes + kFileRecordSize * static_cast<uint64_t>(count)) {
        answer.kind = ListAnswerKind::kInvalidCount;
        return answer;
      }
      answer.kind = ListAnswerKind::kFileList;
      answer.count = count;
      return answer;
    }
    default:
      answer.kind = ListAnswerKind::kInvalidOtherKind;
      return answer;
  }
}

AnswerOutcome OutcomeOf(ListAnswerKind kind) {
  AnswerOutcome outcome;
  // There is no default label, so a compiler can warn about a kind without a case; the return
  // after the switch covers values outside the enum.
  switch (kind) {
    case ListAnswerKind::kInvalidShort:
      outcome.postError = true;
      outcome.message = LookupText(kTextInvalidResponse);
      return outcome;
    case ListAnswerKind::kInvalidBadPrefix:
      outcome.message = LookupText(kTextInvalidResponse);
      return outcome;
    case ListAnswerKind::kLoginFailure:
      outcome.message = LookupText(kTextWrongSerialOrPassword);
      return outcome;
    case ListAnswerKind::kInvalidShortList:
      outcome.message = LookupText(kTextInvalidResponse);
      outcome.icon = kMbIconWarning;
      return outcome;
    case ListAnswerKind::kInvalidCount:
      outcome.message = FormatText(L"%s (#2)", LookupText(kTextInvalidResponse));
      outcome.icon = kMbIconWarning;
      return outcome;
    case ListAnswerKind::kInvalidOtherKind:
      outcome.postError = true;
      outcome.message = LookupText(kTextInvalidResponse);
      outcome.icon = kMbIconWarning;
      return outcome;
    case ListAnswerKind::kFileList:
    case ListAnswerKind::kClientUpdate:
      return outcome;
  }
  return outcome;
}

namespace {
uint64_t g_allocationLimit = 0;
}  // namespace

void SetAllocationLimitForTesting(uint64_t bytes) { g_allocationLimit = bytes; }

bool AllocationWithinTestLimit(uint64_t bytes) { return g_allocationLimit == 0 || bytes <= g_allocationLimit; }

bool DecodeFileList(const char* answer, uint16_t count, std::vector<FileRecord>* list) {
  if (!AllocationWithinTestLimit(sizeof(FileRecord) * static_cast<uint64_t>(count))) {
    return false;
  }
  std::vector<FileRecord> decoded;
  // Reserving the whole count puts the vector's one allocation inside the try, and the push_back
  // calls then stay within capacity. The caller's list is assigned only after success, so a
  // failure leaves it as it was.
  try {
    decoded.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto* records = reinterpret_cast<const unsigned char*>(answer) + kListHeaderBytes;
  for (uint16_t i = 0; i < count; ++i) {
    decoded.push_back(DecodeRecord(records + kFileRecordSize * i, true));
  }
  *list = std::move(decoded);
  return true;
}

FileAnswer ValidateFileAnswer(bool transferOk, bool truncated, uint64_t length, uint64_t bufferSize,
                              const char* bytes) {
  // Tested before the transfer result, so a cut answer counts as a wrong length even when the
  // transfer is also reported as failed.
  if (truncated) {
    return FileAnswer::kWrongLength;
  }
  if (!transferOk) {
    return FileAnswer::kTransferFailed;
  }
  // Three bytes guarantee that both marker bytes can be read and that at least one byte follows
  // them.
  if (length < 3 || length > bufferSize) {
    return FileAnswer::kWrongLength;
  }
  if (bytes[0] != 'B' || bytes[1] != 'F') {
    return FileAnswer::kNotFramed;
  }
  return FileAnswer::kOk;
}

bool ServerOffers(const std::string& header, const char* token) {
  const std::string wanted(token);
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    size_t first = header.find_first_not_of(" \t", start);
    size_t last = header.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
      const std::string item = header.substr(first, last - first + 1);
      if (item.size() == wanted.size() && std::equal(item.begin(), item.end(), wanted.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace qrv
