// ver.dat as the card holds it, looked up as a run does: names in any order, each answer the
// first record of that name from the start of the file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/manifest.h"

using namespace qrv;

namespace {

bool SameRecord(const FileRecord& a, const FileRecord& b) {
  unsigned char left[kFileRecordSize];
  unsigned char right[kFileRecordSize];
  EncodeRecord(a, false, left);
  EncodeRecord(b, false, right);
  return std::memcmp(left, right, kFileRecordSize) == 0;
}

// The first whole record named `name`, by a plain scan of the bytes.
bool FirstByScan(const uint8_t* data, size_t size, const std::string& name, FileRecord* record) {
  for (size_t at = 0; at + kFileRecordSize <= size; at += kFileRecordSize) {
    const FileRecord candidate = DecodeRecord(data + at, false);
    if (RecordName(candidate) == name) {
      *record = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qrv::fuzz::EnterScratchCard();
  qrv::fuzz::WriteCardFile("ver.dat", data, size);

  // The names the file holds, a name cut from its trailing piece, and one made up.
  std::vector<std::string> names;
  for (size_t at = 0; at + kFileRecordSize <= size && names.size() < 64; at += kFileRecordSize) {
    names.push_back(RecordName(DecodeRecord(data + at, false)));
  }
  const size_t tail = size % kFileRecordSize;
  if (tail > 0) {
    const char* piece = reinterpret_cast<const char*>(data + size - tail);
    names.emplace_back(piece, strnlen(piece, std::min(tail, kRecordNameBytes)));
  }
  names.emplace_back("Support\\missing.bin");
  // Later names first, then all again: answers must not depend on what was read before.
  std::vector<std::string> order(names.rbegin(), names.rend());
  order.insert(order.end(), names.begin(), names.end());

  ManifestReader reader;
  FUZZ_CHECK(reader.Open());
  for (const std::string& name : order) {
    FileRecord expected{};
    FileRecord got{};
    const bool known = FirstByScan(data, size, name, &expected);
    const bool found = reader.Find(name, &got);
    FUZZ_CHECK(found == known);
    if (found) FUZZ_CHECK(SameRecord(got, expected));
  }
  reader.Close();
  FileRecord none{};
  FUZZ_CHECK(!reader.Find(names.front(), &none));
  return 0;
}
