// QUIC packet kinds of every version family, the CRYPTO frames of Initials, and client Initials
// that do not authenticate. The protected Initials come from quic_versions.pcap, built by the
// `generate` script with an implementation of RFC 9001 other than the library's.
#include "qmdpi/quic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using qmdpi_test::Harness;

// The QUIC code is tested from the inside out: quicPacket on hand-built headers, gatherCrypto on
// hand-built frames, QuicDecryptor on a recorded Initial, then whole datagrams through a Harness.
// Tables of cases pair an input with the expected answer, and refusals are expected as often as
// successes matter, since a wrong yes would misname a flow. The last two tests check that a flow
// is still named QUIC when its hello cannot be read.
std::vector<Bytes> udpPayloads(const std::string& file) {
  std::vector<Bytes> out;
  for (const Bytes& f : dudi_test::readCapture(dudi_test::fixtureCapture(file))) {
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP, so the capture must have no VLAN tags
    // or IP options. Frames without payload are dropped.
    if (f.size() > 42) out.emplace_back(f.begin() + 42, f.end());
  }
  return out;
}

// Builds the header fields up to the connection ids and pads with zeros to `size`, but never cuts:
// an 8-byte id with size 0 gives 1+4+1+8+1 = 15 bytes, ready for a case to append its own fields.
Bytes longHeader(uint8_t first, uint32_t version, uint8_t dcidLen, size_t size) {
  Bytes b = {first};
  dudi_test::put32(b, version);
  b.push_back(dcidLen);
  b.insert(b.end(), dcidLen, 0x11);
  b.push_back(0);  // no source connection id
  if (size > b.size()) b.resize(size, 0);
  return b;
}

// The two rows with version 0x3A4A5A6A differ only in size: the reserved pattern counts as QUIC at
// 1200 bytes, the minimum for a client's first datagram, and not at 100.
TEST(QuicTest, PacketKindsOfEachVersionFamily) {
  struct Case {
    const char* what;
    Bytes packet;
    qmdpi::QuicPacket kind;
  } cases[] = {
      {"version negotiation",
       [] {
         Bytes b = longHeader(0x80, 0, 8, 0);
         dudi_test::put32(b, 1);
         return b;
       }(),
       qmdpi::QuicPacket::kVersionNegotiation},
      {"negotiation with a cut version list",
       [] {
         // One byte where a four-byte version should stand.
         Bytes b = longHeader(0x80, 0, 8, 0);
         b.push_back(1);
         return b;
       }(),
       qmdpi::QuicPacket::kNotQuic},
      {"reserved version, full size", longHeader(0xC0, 0x3A4A5A6A, 8, 1200),
       qmdpi::QuicPacket::kGrease},
      {"reserved version, short", longHeader(0xC0, 0x3A4A5A6A, 8, 100),
       qmdpi::QuicPacket::kNotQuic},
      {"v1 handshake packet", longHeader(0xE0, 1, 8, 100), qmdpi::QuicPacket::kOther},
      {"v2 Initial type bits on v1", longHeader(0xD0, 1, 8, 100), qmdpi::QuicPacket::kOther},
      {"Q050", longHeader(0xC3, 0x51303530, 8, 1200), qmdpi::QuicPacket::kOther},
      {"Q046 long header",
       [] {
         Bytes b = {0xC3, 'Q', '0', '4', '6', 0x50};
         b.resize(1200, 0);
         return b;
       }(),
       qmdpi::QuicPacket::kOther},
      {"Q043 public header",
       [] {
         // This older layout has no long header: a flag byte, an eight-byte connection id, then
         // the version as text.
         Bytes b = {0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 'Q', '0', '4', '3'};
         b.resize(1200, 0);
         return b;
       }(),
       qmdpi::QuicPacket::kOther},
      {"unknown version", longHeader(0xC0, 0x12345678, 8, 1200), qmdpi::QuicPacket::kNotQuic},
      {"connection id past 20 bytes", longHeader(0xC0, 1, 21, 1200), qmdpi::QuicPacket::kNotQuic},
      {"Initial whose length runs past the datagram",
       [] {
         // The top bits 01 of 0x44 mark a two-byte integer, so the length reads as 0x0400 = 1024,
         // while only 282 of the 300 bytes remain after the 18 bytes of header. The packet still
         // counts as QUIC, but not as an Initial to decrypt.
         Bytes b = longHeader(0xC0, 1, 8, 0);
         b.push_back(0);     // token
         b.push_back(0x44);  // length 0x4400
         b.push_back(0x00);
         b.resize(300, 0);
         return b;
       }(),
       qmdpi::QuicPacket::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmdpi::quicPacket(c.packet.data(), static_cast<uint32_t>(c.packet.size())).kind,
              c.kind)
        << c.what;
  }
}

TEST(QuicTest, CryptoFramesAreGatheredInOrderOfTheirOffsets) {
  auto crypto = [](uint32_t off, const std::string& data) {
    Bytes f = {0x06};
    // Offsets are QUIC variable-length integers: below 64 one byte, otherwise two with the prefix
    // 01, so 100 becomes 0x4064. The data length has just the one-byte form, so pieces must stay
    // under 64 bytes.
    if (off < 64) {
      f.push_back(static_cast<uint8_t>(off));
    } else {
      dudi_test::put16(f, static_cast<uint16_t>(0x4000 | off));
    }
    f.push_back(static_cast<uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
  };
  struct Case {
    const char* what;
    Bytes frames;
    bool ok;
    // Bytes held from offset 0 up to the first hole. It is checked on failure too: the stream
    // frame is refused, yet the 2 bytes gathered before it remain.
    uint32_t contiguous;
  } cases[] = {
      {"one frame", crypto(0, "hello"), true, 5},
      {"two frames backwards with padding and ping",
       dudi_test::cat(dudi_test::cat(crypto(5, "world"), {0x00, 0x01, 0x00}), crypto(0, "hello")),
       true, 10},
      {"overlap", dudi_test::cat(crypto(0, "hello"), crypto(3, "loworld")), true, 10},
      {"a hole", dudi_test::cat(crypto(0, "hello"), crypto(100, "x")), true, 5},
      {"an ACK before", dudi_test::cat({0x02, 1, 0, 0, 0}, crypto(0, "hi")), true, 2},
      {"a stream frame", dudi_test::cat(crypto(0, "hi"), {0x08, 0, 1, 'x'}), false, 2},
      {"length past the end", {0x06, 0, 40, 'a'}, false, 0},
      {"eight separate pieces",
       [&] {
         Bytes b;
         // Single bytes at offsets 4, 8, up to 32 never touch, so each needs a range of its own.
         // The frames are well formed; it is their number that is refused, and with nothing at
         // offset 0 the contiguous length is 0.
         for (uint32_t i = 1; i <= 8; ++i) b = dudi_test::cat(b, crypto(i * 4, "z"));
         return b;
       }(),
       false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(qmdpi::kQuicCryptoMax);
    qmdpi::CryptoRanges ranges;
    EXPECT_EQ(qmdpi::gatherCrypto(c.frames.data(), static_cast<uint32_t>(c.frames.size()),
                                  buf.data(), &ranges),
              c.ok)
        << c.what;
    EXPECT_EQ(ranges.contiguous(), c.contiguous) << c.what;
    // Any case expecting 10 bytes must spell this text; in the overlap row "lo" arrives twice, at
    // offsets 3 and 4.
    if (c.contiguous == 10) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "helloworld");
    }
  }
}

TEST(QuicTest, AnInitialThatDoesNotAuthenticateIsNamedWithoutItsHello) {
  std::vector<Bytes> packets = udpPayloads("quic_versions.pcap");
  ASSERT_FALSE(packets.empty());
  qmdpi::QuicDecryptor d;
  ASSERT_TRUE(d.init());
  std::vector<uint8_t> out(2048);
  Bytes good = packets[0];
  EXPECT_GT(d.decryptInitial(good.data(), static_cast<uint32_t>(good.size()), out.data(), 2048), 0);
  // The flipped bytes lie in the version, in the destination connection id from which the Initial
  // keys are derived, at the very end and in the middle of the packet.
  for (size_t at : {size_t{1}, size_t{6}, good.size() - 1, good.size() / 2}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_LT(d.decryptInitial(bad.data(), static_cast<uint32_t>(bad.size()), out.data(), 2048), 0)
        << "byte " << at;
  }
  // The intact packet again, with a stated capacity of 100: the answer is an error, not a
  // shortened plaintext.
  EXPECT_LT(d.decryptInitial(good.data(), static_cast<uint32_t>(good.size()), out.data(), 100), 0)
      << "too small a buffer";

  Harness h;
  Bytes frame = dudi_test::udpFrame(dudi_test::Endpoints{0x0A000001, 0x0A000002, 50000, 443}, [&] {
    Bytes bad = good;
    bad[good.size() / 2] ^= 0x01;
    return bad;
  }());
  auto res = h.feed(frame);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), 2372u);
  EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
  // 199 is the bundle's ssl, whose attributes would have to come from the hello that could not be
  // decrypted.
  for (const auto& a : res[0].attrs) EXPECT_NE(a.proto, 199);
}

TEST(QuicTest, AReservedVersionWithoutFollowUpIsNamedAfterTheWait) {
  Harness h;
  dudi_test::Endpoints ep{0x0A000001, 0x0A000002, 50001, 443};
  std::vector<qmdpi_test::Observed> res;
  int datagrams = 0;
  // Every datagram must yield a result, as res[0] is read unchecked. The limit of 20 ends the loop
  // if FINAL never comes; the seventh datagram is expected to bring it.
  do {
    res = h.feed(dudi_test::udpFrame(ep, longHeader(0xC0, 0x3A4A5A6A, 8, 1200)));
    ++datagrams;
  } while (!(res[0].flags & QMDPI_RFLAG_FINAL) && datagrams < 20);
  EXPECT_EQ(datagrams, 7);
  EXPECT_EQ(res[0].path.back(), 2372u);
}

}  // namespace
