// The file-list answer: classification, record decoding, the record name check, and the
// first checks on a file answer. Byte 0 steers the flags, the rest is the server's answer.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/server.h"
#include "update/protocol.h"

using namespace qrv;

namespace {

// Independent of IsSafeRecordName: a name it accepts, put below a root, stays below it.
void CheckSafeName(const FileRecord& record) {
  if (!IsSafeRecordName(record)) return;
  const std::string name = RecordName(record);
  FUZZ_CHECK(!name.empty() && name.size() < kRecordNameBytes);
  std::string posix = name;
  for (char& c : posix) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != ':');
    if (c == '\\') c = '/';
  }
  const std::filesystem::path joined = (std::filesystem::path("/card") / posix).lexically_normal();
  const std::string text = joined.string();
  FUZZ_CHECK(text.rfind("/card/", 0) == 0);
}

FileRecord RecordFrom(const uint8_t* data, size_t size) {
  unsigned char bytes[kFileRecordSize] = {};
  std::memcpy(bytes, data, std::min(size, kFileRecordSize));
  return DecodeRecord(bytes, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const size_t held = size - 1;
  const qrv::fuzz::GuardedBytes answer(data + 1, held);
  const char* bytes = answer.data();
  // Bit 0: the answer outgrew what the client kept, so only its first bytes are held.
  const uint64_t length = (flags & 1) != 0 ? held + 1 + (flags >> 1) : held;

  const ListAnswer list = ClassifyListAnswer(bytes, held, length);
  const AnswerOutcome outcome = OutcomeOf(list.kind);
  switch (list.kind) {
    case ListAnswerKind::kFileList: {
      FUZZ_CHECK(length == held && bytes[0] == 'L');
      FUZZ_CHECK(held == kListHeaderBytes + kFileRecordSize * static_cast<size_t>(list.count));
      std::vector<FileRecord> records;
      FUZZ_CHECK(DecodeFileList(bytes, list.count, &records));
      FUZZ_CHECK(records.size() == list.count);
      for (size_t i = 0; i < records.size(); ++i) {
        const char* wire = bytes + kListHeaderBytes + kFileRecordSize * i;
        unsigned char again[kFileRecordSize];
        EncodeRecord(records[i], true, again);
        FUZZ_CHECK(std::memcmp(again, wire, kFileRecordSize) == 0);
        CheckSafeName(records[i]);
      }
      FUZZ_CHECK(outcome.message.empty());
      break;
    }
    case ListAnswerKind::kClientUpdate:
      FUZZ_CHECK(length == held && std::memcmp(bytes, kClientUpdateLabel, kClientUpdateUrlOffset) == 0);
      FUZZ_CHECK(list.url.size() <= kMaxDownloadUrlBytes && list.url.rfind(AnswerUrlScheme(), 0) == 0);
      FUZZ_CHECK(list.url.find('\0') == std::string::npos);
      FUZZ_CHECK(list.url == std::string(bytes + kClientUpdateUrlOffset, held - kClientUpdateUrlOffset));
      FUZZ_CHECK(outcome.message.empty());
      break;
    default:
      FUZZ_CHECK(!outcome.message.empty());
      break;
  }

  // Any 284 bytes as a record, so the name check sees names no valid list would reach.
  CheckSafeName(RecordFrom(data + 1, size - 1));

  // The same bytes as a file answer against a transfer buffer the flags size.
  const bool transferOk = (flags & 2) != 0;
  const bool truncated = (flags & 4) != 0;
  const uint64_t bufferSize = (flags >> 3) * 37u;
  const FileAnswer file = ValidateFileAnswer(transferOk, truncated, held, bufferSize, bytes);
  if (file == FileAnswer::kOk) {
    FUZZ_CHECK(transferOk && !truncated && held >= 3 && held <= bufferSize);
    FUZZ_CHECK(bytes[0] == 'B' && bytes[1] == 'F');
  }
  return 0;
}
