// The server's delta maker against the updater's rebuild: a delta made here rebuilds the new copy
// exactly, leans on the old copy, and every bound gives up cleanly with nothing left behind.
#include "content/delta_zstd.h"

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

// The rebuild the updater does, of new.bin from old.bin in the current card folder.
DeltaRebuild::Result Rebuild(const fs::path& delta, uint64_t size) {
  const std::string bytes = ReadFile(delta);
  DeltaRebuild rebuild;
  const auto begun = rebuild.Begin(L"old.bin", L"new.bin", size);
  if (begun != DeltaRebuild::Result::kRebuilt) return begun;
  rebuild.Take(bytes.data(), bytes.size());
  return rebuild.Finish();
}

// Nothing but the named files: no temporary of a delta given up.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
    const auto made = MakeZstdDelta({(card.Path() / "old.obj").string(), c.offset},
                                    {(card.Path() / "new.obj").string(), c.offset}, (card.Path() / "delta").string());
    ASSERT_EQ(made.outcome, DeltaOutcome::kMade) << made.error;
    EXPECT_EQ(made.bytes, fs::file_size(card.Path() / "delta"));
    EXPECT_LE(static_cast<double>(made.bytes), c.mostOfAlone * static_cast<double>(ZstdAlone(c.fresh)));
    EXPECT_EQ(Rebuild(card.Path() / "delta", c.fresh.size()), DeltaRebuild::Result::kRebuilt);
    EXPECT_TRUE(ReadFile(card.Path() / "new.bin") == c.fresh);
  }
}

TEST(DeltaZstd, AChangedOldCopyOnTheCardDoesNotRebuild) {
  TempCard card;
  const std::string rows = Rows(40000);
  WriteFile(card.Path() / "old.obj", rows);
  WriteFile(card.Path() / "new.obj", ChangeEveryFiftiethRow(rows));
  ASSERT_EQ(MakeZstdDelta({(card.Path() / "old.obj").string()}, {(card.Path() / "new.obj").string()},
                          (card.Path() / "delta").string())
                .outcome,
            DeltaOutcome::kMade);
  std::string edited = rows;
  edited.replace(rows.size() / 2, 6, "edited");
  WriteFile(card.Path() / "old.bin", edited);
  EXPECT_EQ(Rebuild(card.Path() / "delta", rows.size()), DeltaRebuild::Result::kDoesNotRebuild);
  EXPECT_FALSE(fs::exists(card.Path() / "new.bin"));
}

TEST(DeltaZstd, EachBoundGivesUpWithNothingLeftBehind) {
  TempCard card;
  const std::string rows = Rows(80000);  // two read pieces, so a time bound is met mid-way
  WriteFile(card.Path() / "old.obj", rows);
  WriteFile(card.Path() / "new.obj", ChangeEveryFiftiethRow(rows) + Rows(1000));
  // A sparse file just over what a rebuild takes: sized, never read.
  { std::ofstream huge(card.Path() / "huge.obj", std::ios::binary); }
  fs::resize_file(card.Path() / "huge.obj", kDeltaFileBytesMax + 1);
  const std::string old = (card.Path() / "old.obj").string();
  const std::string fresh = (card.Path() / "new.obj").string();
  const std::string huge = (card.Path() / "huge.obj").string();
  struct Case {
    const char* name;
    std::string old, fresh;
    server::DeltaLimits limits;
    DeltaOutcome expected;
  };
  const Case cases[] = {
      {"delta over its bound", old, fresh, {19, 100, {}}, DeltaOutcome::kDeltaTooLarge},
      {"time bound", old, fresh, {19, 0, std::chrono::milliseconds(1)}, DeltaOutcome::kOutOfTime},
      {"new copy too large", old, huge, {}, DeltaOutcome::kFileTooLarge},
      {"old copy too large", huge, fresh, {}, DeltaOutcome::kFileTooLarge},
      {"old copy missing", (card.Path() / "gone").string(), fresh, {}, DeltaOutcome::kFailed},
      {"delta's folder missing", old, fresh, {}, DeltaOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool noFolder = c.expected == DeltaOutcome::kFailed && c.old == old;
    const fs::path target = noFolder ? card.Path() / "missing" / "delta" : card.Path() / "delta";
    const auto made = MakeZstdDelta({c.old}, {c.fresh}, target.string(), c.limits);
    EXPECT_EQ(made.outcome, c.expected) << made.error;
    if (c.expected == DeltaOutcome::kFailed) EXPECT_FALSE(made.error.empty());
    EXPECT_EQ(Names(card.Path()), (std::vector<std::string>{"huge.obj", "new.obj", "old.obj"}));
  }
}

}  // namespace

}  // namespace qrv::test
