// Shared fixture of the firewall model tests: a clean model with one open firewall.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tarnfw/tarnfw.h"
#include "tarnfw/tarnfw_testing.h"

namespace tarnfw_test {

// The 100-byte filter record: name at 0, agent at 64, little-endian value word at 96.
inline std::array<uint8_t, 100> filterRecord(const std::string& name, uint32_t value = 0x123456) {
  std::array<uint8_t, 100> r{};
  memcpy(r.data(), name.data(), std::min<size_t>(name.size(), 64));
  memcpy(r.data() + 64, "orvane-sfw", 10);
  r[96] = value & 0xff;
  r[97] = (value >> 8) & 0xff;
  r[98] = (value >> 16) & 0xff;
  r[99] = 7;
  return r;
}

// The 144-byte address block: 16-bit family, two zero bytes, 16 address bytes, zeros.
inline std::array<uint8_t, 144> addressBlock(uint16_t family,
                                             std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 144> b{};
  memcpy(b.data(), &family, 2);
  size_t i = 4;
  for (uint8_t byte : bytes) b[i++] = byte;
  return b;
}

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnfw::testing::setJournalPath("");
    tarnfw::testing::reset();
    const char* options[] = {"FWIODeviceName", "/dev/qor-tarn"};
    uint32_t info = 0;
    ASSERT_EQ(FW_Initialize(65536, &info, 1, 2, options, &fw_), 0);
  }
  void TearDown() override {
    if (fw_) {
      EXPECT_EQ(FW_Exit(fw_), 0);
    }
    tarnfw::testing::setAbortOnMisuse(true);
    tarnfw::testing::reset();
  }

  TarnFwHandle* fw_ = nullptr;
  std::array<uint8_t, 100> filter_ = filterRecord("web-filter");
};

}  // namespace tarnfw_test
