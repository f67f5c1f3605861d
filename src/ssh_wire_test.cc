/*
 * Tests the SSH wire round trip. Each mpint case is written, compared as hex with the expected
 * bytes, read back as a minimal magnitude and checked to use up the whole buffer. A second test
 * reads back a byte, a uint32 and a string. It then expects reads past the end, cut-short or
 * oversized string lengths, and a negative mpint to fail.
 */
#include "ssh_wire.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace dorv {
namespace {

using dorv::testing::toHex;

// The examples of RFC 4251 section 5, as unsigned magnitudes.
TEST(SshWire, MpintsAreMinimalWithASignByteWhenTheTopBitIsSet) {
  const struct {
    // readBack differs from magnitude where the writer drops leading zeros, as 00 80 reads back as
    // 80.
    std::string magnitude, wire, readBack;
  } cases[] = {
      {"", "00000000", ""},
      {std::string("\x00\x00", 2), "00000000", ""},  // leading zeros dropped
      {"\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", "0000000809a378f9b2e332a7",
       "\x09\xa3\x78\xf9\xb2\xe3\x32\xa7"},
      {"\x80", "000000020080", "\x80"},
      {std::string("\x00\x80", 2), "000000020080", "\x80"},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.mpint(c.magnitude);
    EXPECT_EQ(toHex(w.data()), c.wire) << toHex(c.magnitude);
    WireReader r(w.data());
    const auto back = r.mpint();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(toHex(*back), toHex(c.readBack));
    // The reader must also consume the prepended sign byte, so nothing may be left over.
    EXPECT_TRUE(r.empty());
  }
}

TEST(SshWire, ReadsFailAtTheEndAndOnLengthsPastIt) {
  WireWriter w;
  w.byte(5);
  w.u32(0x01020304);
  w.string("abc");
  EXPECT_EQ(toHex(w.data()),
            "05010203040000000361626"
            "3");
  WireReader r(w.data());
  EXPECT_EQ(r.byte(), 5);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.string(), "abc");
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.byte().has_value());
  EXPECT_FALSE(r.u32().has_value());

  const std::string truncated[] = {
      std::string("\x00\x00\x00", 3),  // a length cut short
      std::string("\x00\x00\x00\x04"
                  "abc",
                  7),                      // fewer bytes than the length
      std::string("\xff\xff\xff\xff", 4),  // a length past any buffer
  };
  for (const auto& data : truncated) {
    WireReader t(data);
    EXPECT_FALSE(t.string().has_value()) << toHex(data);
  }
  // A negative mpint is not a magnitude.
  const std::string negativeMpint("\x00\x00\x00\x01\x80", 5);
  WireReader negative(negativeMpint);
  EXPECT_FALSE(negative.mpint().has_value());
}

}  // namespace
}  // namespace dorv
