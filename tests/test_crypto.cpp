#include <gtest/gtest.h>

#include <string>

#include "orvid/crypto.h"

namespace orvid::crypto {
namespace {

// The published test vectors of SHA-1 (FIPS 180 examples and RFC 3174).
TEST(Sha1, KnownDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1_hex(c.input), c.hex) << "input of " << c.input.size() << " bytes";
  }
  // An embedded zero byte is data, not the end of the text.
  EXPECT_NE(sha1_hex(std::string("Untitled|500\0\xc3\xa9", 15)), sha1_hex("Untitled|500"));
}

TEST(Sha1, DigestMatchesItsHexForm) {
  const Sha1Digest d = sha1("abc");
  EXPECT_EQ(d[0], 0xa9);
  EXPECT_EQ(d[19], 0x9d);
}

}  // namespace
}  // namespace orvid::crypto
