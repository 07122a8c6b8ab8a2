// Minimal Ethernet/IPv4/UDP frames for tests that need many distinct connections on the packet
// channel; their payload carries no meaning.
#pragma once

#include <cstdint>
#include <vector>

namespace distdpi {
namespace testing_support {

inline std::vector<uint8_t> udpFrame(uint16_t sourcePort, uint16_t destinationPort,
                                     uint8_t payloadByte) {
  constexpr size_t kPayload = 32;
  // The frame is 74 bytes: 14 of Ethernet, 20 of IPv4 without options, 8 of UDP and the payload.
  // Fields not set below stay zero, among them the UDP checksum, where zero means none was
  // computed.
  std::vector<uint8_t> f(14 + 20 + 8 + kPayload, 0);
  const uint8_t mac[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  for (int i = 0; i < 12; ++i) f[i] = mac[i];
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* ip = &f[14];
  const uint16_t ipLength = 20 + 8 + kPayload;
  ip[0] = 0x45;
  ip[2] = ipLength >> 8;
  ip[3] = ipLength & 0xFF;
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  for (int i = 0; i < 8; ++i) ip[12 + i] = addresses[i];
  // The checksum bytes must still be zero while the header is summed. The words add up to 0x9950
  // with no carry to fold, so bytes 10 and 11 become 0x66 and 0xAF, whatever the ports.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = sourcePort >> 8;
  udp[1] = sourcePort & 0xFF;
  udp[2] = destinationPort >> 8;
  udp[3] = destinationPort & 0xFF;
  udp[4] = (8 + kPayload) >> 8;
  udp[5] = (8 + kPayload) & 0xFF;
  for (size_t i = 0; i < kPayload; ++i) udp[8 + i] = payloadByte;
  return f;
}

}  // namespace testing_support
}  // namespace distdpi
