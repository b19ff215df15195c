// The engine's pieces on their own: record coding, name safety, request body, digest,
// manifest lookups and writes, folder creation, and the two halves of self-replacement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/texts.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/window.h"
#include "support/file_watch.h"
#include "support/temp_card.h"
#include "transport/server.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/partial_file.h"
#include "update/protocol.h"
#include "update/self_replacement.h"
#include "update/file_download.h"

namespace qrv::test {

namespace {

// The record is zeroed first, so a name shorter than its field is zero-terminated and every unset
// byte is known. The stamp is filled with `fill` and the digest with `fill + 1`, so records made
// with different fills can be told apart by either field.
FileRecord MakeRecord(const std::string& name, uint32_t size, uint8_t fill) {
  FileRecord record;
  std::memset(&record, 0, sizeof(record));
  // A name as long as the field or longer is cut to kRecordNameBytes and then has no terminating
  // zero.
  std::memcpy(record.name, name.data(), std::min(name.size(), kRecordNameBytes));
  record.size = size;
  std::memset(record.stamp, fill, kStampBytes);
  std::memset(record.digest, fill + 1, kDigestBytes);
  return record;
}

// Gives the 16 raw digest bytes, not text, so they compare directly with the bytes of a
// FileDigest; Hex makes them readable where a written-out value is expected.
std::string Md5Of(const std::string& bytes) {
  qrv::Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  const auto digest = md5.Final();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be taken as unsigned: 0xD4 then gives the indexes 13 and 4, so "d4", while a
  // negative char would index before the digit table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The new utility's address must use the server's own scheme: an https server's answer naming a
// plain http address would have the copy fetched unverified; an http server's rules stay as
// they were.
TEST(ClientUpdateAnswer, AddressMustUseTheServersScheme) {
  const struct {
    const wchar_t* base;
    std::string answer;
    ListAnswerKind kind;
  } kCases[] = {
      {L"http://127.0.0.1:8080", "Client Update: http://h/qrv-i.exe", ListAnswerKind::kClientUpdate},
      {L"http://127.0.0.1:8080", "Client Update: https://h/qrv-i.exe", ListAnswerKind::kInvalidBadPrefix},
      {L"https://localhost:8443", "Client Update: https://h/qrv-i.exe", ListAnswerKind::kClientUpdate},
      {L"HTTPS://localhost:8443", "Client Update: https://h/qrv-i.exe", ListAnswerKind::kClientUpdate},
      {L"https://localhost:8443", "Client Update: http://h/qrv-i.exe", ListAnswerKind::kInvalidBadPrefix},
      {L"https://localhost:8443", "Client Update: HTTPS://h/qrv-i.exe", ListAnswerKind::kInvalidBadPrefix},
      {L"https://localhost:8443", "Client Update: https:/", ListAnswerKind::kInvalidBadPrefix},
  };
  // The base address outlives the test, so it is kept here and put back after the loop. The checks
  // in between are EXPECTs, which do not leave the function, so a failing case still reaches the
  // restoring line.
  const std::wstring previous = ServerBaseUrl();
  for (const auto& c : kCases) {
    SetServerBaseUrlForTesting(c.base);
    const ListAnswer answer = ClassifyListAnswer(c.answer.data(), c.answer.size(), c.answer.size());
    EXPECT_EQ(answer.kind, c.kind) << qrv::WideToUtf8(c.base) << " " << c.answer;
    if (c.kind == ListAnswerKind::kClientUpdate) {
      EXPECT_EQ(answer.url, c.answer.substr(kClientUpdateUrlOffset)) << c.answer;
    }
  }
  SetServerBaseUrlForTesting(previous);
}

TEST(FileRecordCoding, SizeIsBigEndianOnTheWireAndLittleEndianInTheManifest) {
  // The name takes bytes 0 to 247, the size bytes 248 to 251, and the stamp starts at 252, which
  // is why wire byte 260 comes out as stamp[8]. The size bytes 00 00 01 02, highest first, are 1 *
  // 256 + 2 = 258.
  unsigned char wire[kFileRecordSize] = {};
  std::memcpy(wire, "a.txt", 5);
  wire[248] = 0x00;
  wire[249] = 0x00;
  wire[250] = 0x01;
  wire[251] = 0x02;
  wire[260] = 0xAB;  // inside the stamp: carried unchanged
  const FileRecord record = DecodeRecord(wire, true);
  EXPECT_EQ(record.size, 258u);
  EXPECT_EQ(record.stamp[8], 0xAB);

  // Written with the flag false, the same 258 must come out lowest byte first, as 02 01 00 00.
  unsigned char manifest[kFileRecordSize];
  EncodeRecord(record, false, manifest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(manifest + 248), 4), std::string("\x02\x01\x00\x00", 4));
  // The two comparisons cover everything around the size field, so together with the check above
  // no byte of the record goes unexamined.
  EXPECT_EQ(std::memcmp(manifest, wire, 248), 0);
  EXPECT_EQ(std::memcmp(manifest + 252, wire + 252, kFileRecordSize - 252), 0);
}

TEST(FileRecordCoding, ListDecodingKeepsOrderAndBytes) {
  // The length is given explicitly because the literal contains zero bytes and would otherwise end
  // after the "L". The records follow directly on these four bytes, and DecodeFileList gets the
  // answer from its start, header included.
  std::string answer("L\0\0\2", 4);
  for (const char* name : {"first.bin", "dir\\second.bin"}) {
    std::string record(kFileRecordSize, '\0');
    std::memcpy(record.data(), name, std::strlen(name));
    // Byte 251 is the lowest of the big-endian size, so each record lists 7 bytes.
    record[251] = 7;
    answer += record;
  }
  std::vector<FileRecord> list;
  ASSERT_TRUE(DecodeFileList(answer.data(), 2, &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(RecordName(list[0]), "first.bin");
  EXPECT_EQ(RecordName(list[1]), "dir\\second.bin");
  EXPECT_EQ(list[1].size, 7u);
}

TEST(RecordNames, OnlyNamesInsideTheCardRootAreSafe) {
  // Two dots are refused only as a whole path part, so "..a\b.." passes while "a\.." does not, and
  // either slash separates parts. A colon is refused wherever it stands, which covers "C:\x.txt",
  // the drive-relative "C:x.txt" and "name:stream" alike. Control bytes, 0x7F among them, are
  // refused too.
  const struct {
    const char* name;
    bool safe;
  } kCases[] = {
      {"a.txt", true},
      {"Support\\updater\\qrv-i.exe", true},
      {"dir/sub/file", true},
      {"..a\\b..", true},
      {"a\\.\\b", true},
      {"", false},
      {"\\abs.txt", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"C:\\x.txt", false},
      {"C:x.txt", false},
      {"a\\..\\..\\x", false},
      {"..\\x", false},
      {"a/../x", false},
      {"a\\..", false},
      {"..", false},
      {"name:stream", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSafeRecordName(MakeRecord(c.name, 0, 0)), c.safe) << c.name;
  }
  // The field is filled to its last byte with a harmless letter, so the missing terminating zero
  // is the only ground for refusal.
  FileRecord unterminated = MakeRecord("", 0, 0);
  std::memset(unterminated.name, 'x', kRecordNameBytes);
  EXPECT_FALSE(IsSafeRecordName(unterminated));
}

TEST(FileListBody, FieldsInOrderWithFormMetacharactersEncoded) {
  // A flag that is zero leaves its field out altogether, and clientversion stays last. The last
  // case shows the encoding: "1&2" becomes "1%262", and "a=b+c%d e" becomes "a%3Db%2Bc%25d e",
  // with the space left as it is. An unencoded "&" in a password would start a new field.
  const struct {
    const wchar_t* serial;
    const wchar_t* password;
    int notify;
    int batch;
    const wchar_t* body;
  } kCases[] = {
      {L"12345", L"secret", 0, 0, L"serial=12345&pwd=secret&clientversion=340"},
      {L"12345", L"secret", 1, 0, L"serial=12345&pwd=secret&notify=1&clientversion=340"},
      {L"12345", L"secret", 1, 1, L"serial=12345&pwd=secret&notify=1&batch=1&clientversion=340"},
      {L"1&2", L"a=b+c%d e", 0, 1, L"serial=1%262&pwd=a%3Db%2Bc%25d e&batch=1&clientversion=340"},
  };
  for (const auto& c : kCases) {
    WorkerJob job;
    job.serial = c.serial;
    job.password = c.password;
    job.notify = c.notify;
    job.batch = c.batch;
    EXPECT_EQ(BuildFileListBody(job), c.body);
  }
}

TEST(FileDigest, WholeContentAtEverySize) {
  TempCard card;
  // 1024 and 1025 lie on and just past a whole number of KiB, and 200000 is 195 KiB and 320 bytes,
  // so both full and partly filled last blocks are tried, besides the empty file.
  const struct {
    const char* name;
    size_t size;
  } kCases[] = {{"empty.bin", 0}, {"exact.bin", 1024}, {"over.bin", 1025}, {"big.bin", 200000}};
  for (const auto& c : kCases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    card.Write(c.name, content);
    FileDigest digest;
    ASSERT_TRUE(ComputeFileDigest(std::string(c.name), &digest)) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest.data()), 16), Md5Of(content)) << c.name;
  }
  // The MD5 of no bytes is a published constant. Checking it in full ties the result to the
  // standard, not just to what Md5Of returns.
  FileDigest empty;
  ASSERT_TRUE(ComputeFileDigest(std::string("empty.bin"), &empty));
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(empty.data()), 16)), "d41d8cd98f00b204e9800998ecf8427e");
  FileDigest missing;
  EXPECT_FALSE(ComputeFileDigest(std::string("absent.bin"), &missing));
}

TEST(FileDigest, NameIsDecodedAsUtf8) {
  TempCard card;
  // Through the wide file interface: a narrow std::filesystem path is not UTF-8 on Windows.
  qrv::fs::FilePtr file = qrv::fs::OpenFile(L"R\u00e9sum\u00e9.txt", "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("abc", file.get());
  // Closing the file writes out the buffered "abc"; a digest taken before that could see an empty
  // file.
  file.reset();
  FileDigest digest;
  // The bytes C3 A9 are the UTF-8 form of U+00E9, so this narrow name must reach the file created
  // above through its wide name.
  ASSERT_TRUE(ComputeFileDigest(std::string("R\xC3\xA9sum\xC3\xA9.txt"), &digest));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest.data()), 16), Md5Of("abc"));
}

TEST(Manifest, WriteThenFindFirstMatchAndNeverAPartialRecord) {
  TempCard card;
  // "a.txt" is listed twice, with sizes 258 and 9, so the size found tells which of the two a
  // lookup returned; it must be the first.
  const std::vector<FileRecord> records = {MakeRecord("a.txt", 258, 1), MakeRecord("b\\c.txt", 1, 2),
                                           MakeRecord("a.txt", 9, 3)};
  ASSERT_TRUE(WriteManifest(records));
  const std::string bytes = card.Read("ver.dat");
  ASSERT_EQ(bytes.size(), 3 * kFileRecordSize);
  EXPECT_EQ(bytes.substr(248, 4), std::string("\x02\x01\x00\x00", 4));
  EXPECT_FALSE(card.Exists(qrv::WideToUtf8(PartialFile::kTemporaryName)));

  // A trailing piece that names a record but is shorter than one.
  card.Write("ver.dat", bytes + std::string("tail.txt\0\0", 10));
  ManifestReader manifest;
  ASSERT_TRUE(manifest.Open());
  // The order of the lookups matters: "a.txt" lies before "b\c.txt" in the file and is asked for
  // after it, and again after two names that are not found. A lookup must therefore not depend on
  // where the previous one stopped. Names are compared with case, so "A.TXT" finds nothing.
  const struct {
    const char* name;
    bool found;
    uint32_t size;
  } kLookups[] = {{"b\\c.txt", true, 1},  {"a.txt", true, 258}, {"A.TXT", false, 0},
                  {"tail.txt", false, 0}, {"a.txt", true, 258}, {"b\\c.txt", true, 1}};
  for (const auto& lookup : kLookups) {
    FileRecord found;
    ASSERT_EQ(manifest.Find(lookup.name, &found), lookup.found) << lookup.name;
    if (lookup.found) {
      EXPECT_EQ(found.size, lookup.size) << lookup.name;
      EXPECT_EQ(RecordName(found), lookup.name);
    }
  }
}

TEST(Manifest, MissingFileFindsNothing) {
  TempCard card;
  ManifestReader manifest;
  EXPECT_FALSE(manifest.Open());
  FileRecord found;
  // A lookup after a failed Open is allowed and simply finds nothing.
  EXPECT_FALSE(manifest.Find("a.txt", &found));
}

TEST(Manifest, UnwritableManifestKeepsTheOldOne) {
  TempCard card;
  card.Write("ver.dat", "old");
  // A folder under the temporary name keeps the new manifest from being written there, so the
  // write has to fail before ver.dat is touched.
  std::filesystem::create_directory(card.Path() / PartialFile::kTemporaryName);
  EXPECT_FALSE(WriteManifest({MakeRecord("a.txt", 1, 1)}));
  EXPECT_EQ(card.Read("ver.dat"), "old");
}

TEST(CreateParentDirectories, CreatesEachFolderBeforeABackslash) {
  const struct {
    const wchar_t* path;
    std::vector<std::string> madeBefore;  // files put on the card first
    bool ok;
    std::vector<std::string> folders;
  } kCases[] = {
      {L"file.txt", {}, true, {}},
      {L"a\\b\\c.txt", {}, true, {"a", "a/b"}},
      {L"a\\b\\c.txt", {"a/b/keep.txt"}, true, {"a", "a/b"}},
      {L"x\\y\\z.txt", {"x"}, false, {}},  // "x" is a file, so "x\y" cannot be made
      {L"\\abs.txt", {}, false, {}},
  };
  for (const auto& c : kCases) {
    // Each case has a card of its own; otherwise folders made by one case would satisfy the checks
    // of the next.
    TempCard card;
    for (const auto& file : c.madeBefore) card.Write(file, "f");
    EXPECT_EQ(CreateParentDirectories(c.path), c.ok);
    for (const auto& folder : c.folders) {
      EXPECT_TRUE(std::filesystem::is_directory(card.Path() / folder)) << folder;
    }
    // Only the folders are made, never the file the path ends in.
    EXPECT_FALSE(card.Exists("a/b/c.txt"));
  }
}

// The message boxes shown while one lives, with their flags.
class ShownBoxes {
 public:
  ShownBoxes() {
    // The hook answers OK at once, so no real box waits for a user. It holds `this`, so the
    // destructor must take it away before the list it writes to is gone.
    qrv::ws::SetMessageBoxHook([this](const std::wstring& text, unsigned flags) {
      shown.push_back({text, flags});
      return qrv::kIdOk;
    });
  }
  ~ShownBoxes() { qrv::ws::SetMessageBoxHook(nullptr); }
  std::vector<std::pair<std::wstring, unsigned>> shown;
};

// Every outcome that leaves a qrv-i.exe on the card needs no word to the user.
TEST(FinishSelfReplacement, RenamesOnlyWhenItCanDoSoWhole) {
  // Each file holds its own name, so its content shows where it came from after any renaming. In
  // the first case qrv-i.exe ends up holding "new_qrv-i.exe", which proves the move. An
  // old_qrv-i.exe already present blocks setting the installed copy aside, so nothing changes. The
  // drive in modulePath is not where the files lie; they are on the temporary card.
  const struct {
    const char* label;
    const wchar_t* modulePath;
    std::vector<std::string> before;                         // files present, each holding its own name
    std::vector<std::pair<std::string, std::string>> after;  // name -> content ("" = absent)
  } kCases[] = {
      {"new copy moves into place",
       L"E:\\new_qrv-i.exe",
       {"qrv-i.exe", "new_qrv-i.exe"},
       {{"qrv-i.exe", "new_qrv-i.exe"}, {"new_qrv-i.exe", ""}, {"old_qrv-i.exe", ""}}},
      {"already the installed copy",
       L"E:\\qrv-i.exe",
       {"qrv-i.exe", "new_qrv-i.exe"},
       {{"qrv-i.exe", "qrv-i.exe"}, {"new_qrv-i.exe", "new_qrv-i.exe"}}},
      {"old copy in the way",
       L"E:\\new_qrv-i.exe",
       {"qrv-i.exe", "new_qrv-i.exe", "old_qrv-i.exe"},
       {{"qrv-i.exe", "qrv-i.exe"}, {"new_qrv-i.exe", "new_qrv-i.exe"}, {"old_qrv-i.exe", "old_qrv-i.exe"}}},
      {"own file missing: installed copy restored",
       L"E:\\new_qrv-i.exe",
       {"qrv-i.exe"},
       {{"qrv-i.exe", "qrv-i.exe"}, {"old_qrv-i.exe", ""}}},
      {"path too short", L"E:\\a.exe", {"qrv-i.exe", "a.exe"}, {{"qrv-i.exe", "qrv-i.exe"}, {"a.exe", "a.exe"}}},
  };
  for (const auto& c : kCases) {
    TempCard card;
    ShownBoxes boxes;
    for (const auto& name : c.before) card.Write(name, name);
    FinishSelfReplacementAt(c.modulePath);
    for (const auto& [name, content] : c.after) {
      bool exists = false;
      const std::string actual = card.Read(name, &exists);
      // Existence is checked apart from content, because an absent file and an empty one would
      // both compare equal to "".
      EXPECT_EQ(exists, !content.empty()) << c.label << ": " << name;
      EXPECT_EQ(actual, content) << c.label << ": " << name;
    }
    EXPECT_TRUE(boxes.shown.empty()) << c.label;
  }
}

// Something takes the name qrv-i.exe the moment the installed copy leaves it (here a folder),
// so neither copy can have it back: the user is told which file the program now is.
TEST(FinishSelfReplacement, NoQrvIExeLeftSaysWhereTheProgramIs) {
  TempCard card;
  ShownBoxes boxes;
  card.Write("qrv-i.exe", "old copy");
  // The watch has to be in place before the replacement starts, since it acts when old_qrv-i.exe
  // appears. Writing a file below qrv-i.exe makes that name a folder with something in it, which a
  // rename of the old copy cannot replace.
  qrv::test::WhenFileAppears intruder(card.Path() / "old_qrv-i.exe",
                                      [&] { card.Write("qrv-i.exe/held.txt", "another program's"); });
  // The running copy's own file is gone too, so the old copy is the program left on the card.
  FinishSelfReplacementAt(L"E:\\new_qrv-i.exe");
  // The checks below mean something only if the folder really took the name, so the test ends here
  // when the watch did not act.
  ASSERT_TRUE(intruder.Stop());
  EXPECT_EQ(card.Read("old_qrv-i.exe"), "old copy");
  EXPECT_TRUE(std::filesystem::is_directory(card.Path() / "qrv-i.exe"));
  ASSERT_EQ(1u, boxes.shown.size());
  EXPECT_EQ(boxes.shown[0].first, qrv::FormatText(LookupText(kTextNotPutInPlace), L"old_qrv-i.exe"));
  EXPECT_EQ(boxes.shown[0].second, qrv::kMbIconWarning);
}

TEST(PrepareSelfReplacement, CopiesTheSupportCopyOrSaysWhyNot) {
  // The results differ by cause: 0 for a copy made, -1 for no support copy, 2 for an empty one, 1
  // when the new copy cannot be created. Only the last shows a box, and none of the failures
  // leaves a new_qrv-i.exe behind.
  const struct {
    const char* label;
    bool support;
    std::string content;
    bool blockTemporary;
    int result;
    std::string newCopy;  // content of new_qrv-i.exe afterwards ("" = absent)
  } kCases[] = {
      {"copied", true, "MZ new copy", false, 0, "MZ new copy"},
      {"missing support copy", false, "", false, -1, ""},
      {"empty support copy", true, "", false, 2, ""},
      {"new copy cannot be created", true, "MZ", true, 1, ""},
  };
  std::vector<std::wstring> boxes;
  qrv::ws::SetMessageBoxHook([&](const std::wstring& text, unsigned) {
    boxes.push_back(text);
    return 1;
  });
  for (const auto& c : kCases) {
    TempCard card;
    boxes.clear();
    if (c.support) card.Write("Support/updater/qrv-i.exe", c.content);
    if (c.blockTemporary) std::filesystem::create_directory(card.Path() / PartialFile::kTemporaryName);
    EXPECT_EQ(PrepareSelfReplacement(), c.result) << c.label;
    bool exists = false;
    EXPECT_EQ(card.Read("new_qrv-i.exe", &exists), c.newCopy) << c.label;
    EXPECT_EQ(exists, !c.newCopy.empty()) << c.label;
    // A temporary file must not outlast the call, whether it succeeded or failed; the exception is
    // the case where the test itself put a folder under that name.
    EXPECT_FALSE(card.Exists(qrv::WideToUtf8(PartialFile::kTemporaryName)) && !c.blockTemporary) << c.label;
    if (c.result == 1) {
      ASSERT_EQ(boxes.size(), 1u) << c.label;
      EXPECT_NE(boxes[0].find(L"(0)"), std::wstring::npos) << c.label;
    } else {
      EXPECT_TRUE(boxes.empty()) << c.label;
    }
  }
  qrv::ws::SetMessageBoxHook(nullptr);
}

}  // namespace

}  // namespace qrv::test
