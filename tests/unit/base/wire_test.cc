// Multi-byte reads from packet bytes, at every offset of a buffer whose bytes all differ, so
// that a read of the wrong byte or in the wrong order shows.
#include "base/wire.h"

#include <gtest/gtest.h>

namespace {

TEST(Wire, ReadsEachOrderAtAnyOffset) {
  const uint8_t bytes[] = {0x01, 0x82, 0x03, 0xF4, 0x05, 0x96};
  const struct {
    size_t at;
    uint16_t be16, le16;
    uint32_t be24, be32, le32;
  } cases[] = {
      {0, 0x0182, 0x8201, 0x018203, 0x018203F4, 0xF4038201},
      {1, 0x8203, 0x0382, 0x8203F4, 0x8203F405, 0x05F40382},
      {2, 0x03F4, 0xF403, 0x03F405, 0x03F40596, 0x9605F403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(base::be16(bytes + c.at), c.be16);
    EXPECT_EQ(base::le16(bytes + c.at), c.le16);
    EXPECT_EQ(base::be24(bytes + c.at), c.be24);
    EXPECT_EQ(base::be32(bytes + c.at), c.be32);
    EXPECT_EQ(base::le32(bytes + c.at), c.le32);
  }
  const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(base::be16(ones), 0xFFFFu) << "no sign extension";
  EXPECT_EQ(base::be32(ones), 0xFFFFFFFFu);
}

}  // namespace
