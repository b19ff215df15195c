// DeltaRebuild against deltas made here in zstd's patch mode, as the server makes them: what
// rebuilds, and every way a delta must be refused instead of leaving a wrong file.
#include "update/delta_rebuild.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/temp_card.h"
#include "update/delta_format.h"

namespace qrv::test {

namespace {

using Result = DeltaRebuild::Result;

// A settings or parts file: numbered rows of text.
std::string Rows(unsigned count, unsigned salt = 0) {
  std::string text;
  for (unsigned row = 0; row < count; ++row) {
    text += "row " + std::to_string(row) + " part=" + std::to_string((row * 7919 + salt) % 100003) +
            " unit=mV limit=" + std::to_string(row * 31 % 1000) + "\n";
  }
  return text;
}

// The old rows with every 50th changed and a block of new ones in the middle.
std::string NextRelease(const std::string& old) {
  std::string next;
  size_t start = 0;
  for (unsigned row = 0; start < old.size(); ++row) {
    const size_t end = old.find('\n', start) + 1;
    next += row % 50 == 7 ? "row " + std::to_string(row) + " part=changed\n" : old.substr(start, end - start);
    if (row == 1000) next += Rows(40, 17);
    start = end;
  }
  return next;
}

struct Frame {
  bool checksum = true;
  int windowLog = 27;
};

std::string MakeDelta(const std::string& old, const std::string& fresh, const Frame& frame = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, frame.windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, frame.checksum ? 1 : 0);
  ZSTD_CCtx_refPrefix(context, old.data(), old.size());
  std::string out(ZSTD_compressBound(fresh.size()) + 64, '\0');
  const size_t size = ZSTD_compress2(context, out.data(), out.size(), fresh.data(), fresh.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// Feeds `delta` in pieces of `piece` bytes (0: whole) and returns the outcome.
Result Rebuild(const std::string& delta, uint64_t listedSize, size_t piece = 0, const std::wstring& oldCopy = L"old.db",
               const std::wstring& target = L"new.db") {
  DeltaRebuild rebuild;
  const Result begun = rebuild.Begin(oldCopy, target, listedSize);
  if (begun != Result::kRebuilt) return begun;
  const size_t step = piece == 0 ? std::max<size_t>(delta.size(), 1) : piece;
  for (size_t at = 0; at < delta.size(); at += step) {
    if (!rebuild.Take(delta.data() + at, std::min(step, delta.size() - at))) break;
  }
  return rebuild.Finish();
}

TEST(DeltaRebuild, RebuildsTheNewFileFromTheOldCopyHoweverTheDeltaArrives) {
  const std::string old = Rows(5000);
  const std::string fresh = NextRelease(old);
  const std::string delta = MakeDelta(old, fresh);
  // A delta that carried the file whole would pass too: it must lean on the old copy.
  ASSERT_LT(delta.size(), fresh.size() / 20);
  struct Case {
    const char* name;
    std::string old, fresh;
    size_t piece;
  };
  const Case cases[] = {
      {"whole", old, fresh, 0},
      {"a byte at a time", old, fresh, 1},
      {"header split across pieces", old, fresh, 7},
      {"network-sized pieces", old, fresh, 16384},
      {"empty new file", old, "", 0},
      {"no old bytes", "", fresh, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    card.Write("old.db", c.old);
    EXPECT_EQ(Rebuild(MakeDelta(c.old, c.fresh), c.fresh.size(), c.piece), Result::kRebuilt);
    bool exists = false;
    EXPECT_TRUE(card.Read("new.db", &exists) == c.fresh);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(card.Read("old.db") == c.old) << "the old copy was changed";
  }
}

TEST(DeltaRebuild, ADeltaThatCannotGiveTheListedFileIsRefusedAndLeavesNoTarget) {
  const std::string old = Rows(5000);
  const std::string fresh = NextRelease(old);
  const std::string delta = MakeDelta(old, fresh);
  std::string changedOld = old;
  changedOld[changedOld.size() / 3] = '#';  // one byte of the card copy changed since judging
  std::string noWindowLimit = MakeDelta(old, fresh, Frame{true, 12});
  // The window descriptor follows the magic and the descriptor byte; exponent 22 is 2^32 bytes.
  EXPECT_EQ(static_cast<unsigned char>(noWindowLimit[4]) & 0x20, 0) << "expected a frame with a window descriptor";
  noWindowLimit[5] = static_cast<char>(22 << 3);

  struct Case {
    const char* name;
    std::string old;
    std::string delta;
    uint64_t listedSize;
    Result expected;
  };
  const Case cases[] = {
      {"old copy changed", changedOld, delta, fresh.size(), Result::kDoesNotRebuild},
      {"old copy of another release", Rows(5000, 3), delta, fresh.size(), Result::kDoesNotRebuild},
      {"frame without checksum", old, MakeDelta(old, fresh, Frame{false}), fresh.size(), Result::kNotADelta},
      {"listed size differs from the frame's", old, delta, fresh.size() + 1, Result::kNotADelta},
      {"window past the limit", old, noWindowLimit, fresh.size(), Result::kTooLarge},
      {"cut off", old, delta.substr(0, delta.size() - 5), fresh.size(), Result::kIncomplete},
      {"empty answer", old, "", fresh.size(), Result::kIncomplete},
      {"bytes after the frame", old, delta + "BF", fresh.size(), Result::kNotADelta},
      {"a plain file instead", old, fresh, fresh.size(), Result::kNotADelta},
      {"a second frame after the first", old, delta + delta, fresh.size(), Result::kNotADelta},
      {"listed size over what a rebuild takes", old, delta, kDeltaFileBytesMax + 1, Result::kTooLarge},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TempCard card;
      card.Write("old.db", c.old);
      EXPECT_EQ(Rebuild(c.delta, c.listedSize, piece), c.expected);
      EXPECT_FALSE(card.Exists("new.db")) << "a refused rebuild left its target";
      EXPECT_TRUE(card.Read("old.db") == c.old);
    }
  }
}

TEST(DeltaRebuild, AMissingOldCopyOrAnUnwritableTargetIsSaidAsSuch) {
  const std::string old = Rows(100);
  const std::string delta = MakeDelta(old, NextRelease(old));
  TempCard card;
  card.Write("old.db", old);
  EXPECT_EQ(Rebuild(delta, NextRelease(old).size(), 0, L"gone.db"), Result::kOldCopyUnreadable);
  EXPECT_EQ(Rebuild(delta, NextRelease(old).size(), 0, L"old.db", L"no-such-folder\\new.db"),
            Result::kTargetUnwritable);
}

TEST(DeltaRebuild, TakesNothingOnceItFailedAndFinishSaysWhy) {
  const std::string old = Rows(100);
  TempCard card;
  card.Write("old.db", old);
  DeltaRebuild rebuild;
  ASSERT_EQ(rebuild.Begin(L"old.db", L"new.db", 10), Result::kRebuilt);
  EXPECT_FALSE(rebuild.Take("not a zstd frame at all", 23));
  const std::string delta = MakeDelta(old, "0123456789");
  EXPECT_FALSE(rebuild.Take(delta.data(), delta.size()));
  EXPECT_EQ(rebuild.Finish(), Result::kNotADelta);
  EXPECT_FALSE(card.Exists("new.db"));
}

}  // namespace

}  // namespace qrv::test
