// MD5 of the platform layer against the RFC 1321 test suite, whole and fed in pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/digest.h"

namespace qrv {
namespace {

// Compares MD5 digests as lower-case hex with published test values, which Hex makes possible by
// turning the 16 raw bytes into 32 digits. Every input is hashed twice, in one Update and in small
// pieces, since the result may not depend on how the data is cut up.
std::string Hex(const std::array<uint8_t, 16>& digest) {
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    std::string input;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    Md5 whole;
    ASSERT_TRUE(whole.Ok());
    whole.Update(c.input.data(), c.input.size());
    EXPECT_EQ(Hex(whole.Final()), c.digest) << '"' << c.input << '"';

    Md5 pieces;
    // Seven does not divide the 64-byte block of MD5, so in the 80-character input the piece from
    // 63 to 69 crosses a block border. For the empty input the loop never runs, and Final must
    // work without any Update.
    for (size_t i = 0; i < c.input.size(); i += 7)
      pieces.Update(c.input.data() + i, std::min<size_t>(7, c.input.size() - i));
    EXPECT_EQ(Hex(pieces.Final()), c.digest) << "in pieces: \"" << c.input << '"';
  }
}

}  // namespace
}  // namespace qrv
