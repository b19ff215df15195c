// The server's delta maker against the updater's rebuild: a delta made here rebuilds the new copy
// exactly, leans on the old copy, and every bound gives up cleanly with nothing left behind.
#include "content/delta_zstd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/temp_card.h"
#include "update/delta_format.h"
#include "update/delta_rebuild.h"

namespace qrv::test {

namespace {

namespace fs = std::filesystem;
using server::DeltaOutcome;
using server::DeltaSource;
using server::MakeZstdDelta;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Rows(unsigned count) {
  std::string text;
  for (unsigned row = 0; row < count; ++row) {
    text +=
        std::to_string(row) + ";sensor " + std::to_string(row * 7919 % 100003) + ";" + std::to_string(row % 977) + "\n";
  }
  return text;
}

// Bytes that do not compress, as a program's do not much; the next version moves a block and
// changes a few bytes, as a rebuild from slightly changed sources does.
std::string Firmware(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string image(bytes, '\0');
  for (char& b : image) b = static_cast<char>(random());
  return image;
}

std::string NextFirmware(const std::string& image) {
  std::string next = image.substr(0, 1000) + "NEW CODE" + image.substr(1000);
  for (size_t i = 5000; i < next.size(); i += 40000) next[i] = static_cast<char>(next[i] + 1);
  return next;
}

std::string ChangeEveryFiftiethRow(const std::string& rows) {
  std::string next = rows;
  for (size_t at = 0, row = 0; (at = next.find('\n', at)) != std::string::npos; ++at, ++row) {
    if (row % 50 == 3 && at + 1 < next.size()) next[at + 1] = 'X';
  }
  return next;
}

size_t ZstdAlone(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  return ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 19);
}

// What the maker wrote, or a refusal after `refuseAfter` bytes (a store that fills up).
class StringSink : public server::ByteSink {
 public:
  explicit StringSink(size_t refuseAfter = SIZE_MAX) : refuseAfter_(refuseAfter) {}
  bool Write(const char* data, size_t size, std::string* error) override {
    if (bytes.size() + size > refuseAfter_) {
      *error = "no space left";
      return false;
    }
    bytes.append(data, size);
    return true;
  }
  std::string bytes;

 private:
  size_t refuseAfter_;
};

// Opens both files (a missing one as no descriptor) and makes the delta into `out`.
server::DeltaResult Make(const fs::path& old, const fs::path& fresh, uint64_t offset, server::ByteSink& out,
                         const server::DeltaLimits& limits = {}, const std::string& prefix = {}) {
  const int oldFd = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
  const int newFd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  const auto made = MakeZstdDelta({oldFd, offset, old.string()}, {newFd, offset, fresh.string()}, out, limits, prefix);
  if (oldFd >= 0) ::close(oldFd);
  if (newFd >= 0) ::close(newFd);
  return made;
}

// The rebuild the updater does, of new.bin from old.bin in the current card folder.
DeltaRebuild::Result Rebuild(const std::string& bytes, uint64_t size) {
  DeltaRebuild rebuild;
  const auto begun = rebuild.Begin(L"old.bin", L"new.bin", size);
  if (begun != DeltaRebuild::Result::kRebuilt) return begun;
  rebuild.Take(bytes.data(), bytes.size());
  return rebuild.Finish();
}

TEST(DeltaZstd, ADeltaRebuildsTheNewCopyFromTheOldOne) {
  struct Case {
    const char* name;
    std::string old, fresh;
    uint64_t offset;     // a stored object's prefix before the content
    double mostOfAlone;  // the delta at most this share of zstd -19 of the new copy alone
  };
  const std::string rows = Rows(40000);
  const std::string image = Firmware(600000, 1);
  const Case cases[] = {
      {"rows, a fiftieth changed", rows, ChangeEveryFiftiethRow(rows), 0, 0.2},
      {"program image, a block moved", image, NextFirmware(image), 0, 0.05},
      {"stored objects behind a two-byte prefix", rows, ChangeEveryFiftiethRow(rows), 2, 0.2},
      {"empty old copy", "", rows, 0, 1.01},
      {"empty new copy", rows, "", 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    const std::string prefix(c.offset, 'B');
    WriteFile(card.Path() / "old.obj", prefix + c.old);
    WriteFile(card.Path() / "new.obj", prefix + c.fresh);
    WriteFile(card.Path() / "old.bin", c.old);
    StringSink delta;
    const auto made = Make(card.Path() / "old.obj", card.Path() / "new.obj", c.offset, delta);
    ASSERT_EQ(made.outcome, DeltaOutcome::kMade) << made.error;
    EXPECT_EQ(made.bytes, delta.bytes.size());
    EXPECT_LE(static_cast<double>(made.bytes), c.mostOfAlone * static_cast<double>(ZstdAlone(c.fresh)));
    EXPECT_EQ(Rebuild(delta.bytes, c.fresh.size()), DeltaRebuild::Result::kRebuilt);
    EXPECT_TRUE(ReadFile(card.Path() / "new.bin") == c.fresh);
  }
}

TEST(DeltaZstd, AChangedOldCopyOnTheCardDoesNotRebuild) {
  TempCard card;
  const std::string rows = Rows(40000);
  WriteFile(card.Path() / "old.obj", rows);
  WriteFile(card.Path() / "new.obj", ChangeEveryFiftiethRow(rows));
  StringSink delta;
  ASSERT_EQ(Make(card.Path() / "old.obj", card.Path() / "new.obj", 0, delta).outcome, DeltaOutcome::kMade);
  std::string edited = rows;
  edited.replace(rows.size() / 2, 6, "edited");
  WriteFile(card.Path() / "old.bin", edited);
  EXPECT_EQ(Rebuild(delta.bytes, rows.size()), DeltaRebuild::Result::kDoesNotRebuild);
  EXPECT_FALSE(fs::exists(card.Path() / "new.bin"));
}

TEST(DeltaZstd, EachBoundGivesUpAndAStoreThatRefusesIsAFailure) {
  TempCard card;
  const std::string rows = Rows(80000);  // two read pieces, so a time bound is met mid-way
  WriteFile(card.Path() / "old.obj", rows);
  WriteFile(card.Path() / "new.obj", ChangeEveryFiftiethRow(rows) + Rows(1000));
  // A sparse file just over what a rebuild takes: sized, never read.
  { std::ofstream huge(card.Path() / "huge.obj", std::ios::binary); }
  fs::resize_file(card.Path() / "huge.obj", kDeltaFileBytesMax + 1);
  const fs::path old = card.Path() / "old.obj";
  const fs::path fresh = card.Path() / "new.obj";
  const fs::path huge = card.Path() / "huge.obj";
  struct Case {
    const char* name;
    fs::path old, fresh;
    server::DeltaLimits limits;
    size_t refuseAfter;  // bytes the store takes
    DeltaOutcome expected;
  };
  const Case cases[] = {
      {"delta over its bound", old, fresh, {19, 100, {}}, SIZE_MAX, DeltaOutcome::kDeltaTooLarge},
      {"time bound", old, fresh, {19, 0, std::chrono::milliseconds(1)}, SIZE_MAX, DeltaOutcome::kOutOfTime},
      {"new copy too large", old, huge, {}, SIZE_MAX, DeltaOutcome::kFileTooLarge},
      {"old copy too large", huge, fresh, {}, SIZE_MAX, DeltaOutcome::kFileTooLarge},
      {"old copy missing", card.Path() / "gone", fresh, {}, SIZE_MAX, DeltaOutcome::kFailed},
      {"store refuses the prefix", old, fresh, {}, 1, DeltaOutcome::kFailed},
      {"store fills up mid-way", old, fresh, {}, 100, DeltaOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink out(c.refuseAfter);
    const auto made = Make(c.old, c.fresh, 0, out, c.limits, "BF");
    EXPECT_EQ(made.outcome, c.expected) << made.error;
    if (c.expected == DeltaOutcome::kFailed) EXPECT_FALSE(made.error.empty());
  }
}

}  // namespace

}  // namespace qrv::test
