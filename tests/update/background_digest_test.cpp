// The digest taken on a second thread must equal the one taken in place, whatever the chunks,
// however far the thread falls behind, and after a stream left unfinished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/background_digest.h"
#include "update/digest.h"

namespace qrv::test {
namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 997);
  return bytes;
}

FileDigest Expected(const std::string& bytes) {
  FileDigest digest{};
  EXPECT_TRUE(ComputeBytesDigest(bytes.data(), bytes.size(), &digest));
  return digest;
}

TEST(BackgroundDigest, EqualsTheDigestOfTheBytesAddedInOrder) {
  const struct {
    const char* label;
    size_t size;
    size_t chunk;
  } kCases[] = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"odd chunks", 1000003, 4099},
      {"more than the queue holds", 3 * BackgroundDigest::kMaxQueuedBytes + 5, 100 * 1024},
  };
  BackgroundDigest digest;  // one object for every stream, as a run uses it
  for (const bool behind : {false, true}) {
    for (const auto& c : kCases) {
      const std::string bytes = Bytes(c.size, 31);
      digest.Start(behind);
      for (size_t at = 0; at < bytes.size(); at += c.chunk) {
        digest.Add(bytes.data() + at, std::min(c.chunk, bytes.size() - at));
      }
      FileDigest got{};
      ASSERT_TRUE(digest.Finish(&got)) << c.label << " behind " << behind;
      EXPECT_EQ(got, Expected(bytes)) << c.label << " behind " << behind;
    }
  }
}

// A transfer that fails leaves its stream unfinished; the next file's digest owes it nothing.
TEST(BackgroundDigest, AnUnfinishedStreamLeavesNothingBehind) {
  BackgroundDigest digest;
  const std::string abandoned = Bytes(2 * BackgroundDigest::kMaxQueuedBytes, 7);
  digest.Start(true);
  for (size_t at = 0; at < abandoned.size(); at += 65536) digest.Add(abandoned.data() + at, 65536);
  for (const bool behind : {true, false}) {
    digest.Start(behind);
    digest.Add("abc", 3);
    FileDigest got{};
    ASSERT_TRUE(digest.Finish(&got));
    EXPECT_EQ(got, Expected("abc")) << "behind " << behind;
  }
  FileDigest none{};
  EXPECT_FALSE(digest.Finish(&none)) << "a finished stream gives no second digest";
}

}  // namespace
}  // namespace qrv::test
