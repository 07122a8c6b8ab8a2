// The TARNFW_FAULTS format: what whole-binary fault runs use to make the firewall fail calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnfw/firewall_model.h"

namespace {

using tarnfw::Call;
using tarnfw::EnvFault;

// An entry reads call:period:code, and commas separate entries. The parsed faults keep the order
// of the text.
TEST(FaultSpec, AcceptedEntries) {
  std::vector<EnvFault> faults;
  std::string error;
  ASSERT_TRUE(
      tarnfw::parseFaultSpec("SetConnectionAttr:3:22,AddDomainUuidEntry:1:5", &faults, &error))
      << error;
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].call, Call::SetConnectionAttr);
  EXPECT_EQ(faults[0].period, 3u);
  EXPECT_EQ(faults[0].code, 22);
  EXPECT_EQ(faults[1].call, Call::AddDomainUuidEntry);
  EXPECT_EQ(faults[1].period, 1u);
  EXPECT_EQ(faults[1].code, 5);
}

// Feeds each name from callName() back to the parser, so a call added to the enum without a
// matching name fails here.
TEST(FaultSpec, EveryCallKindHasAName) {
  for (size_t i = 0; i < tarnfw::kCallCount; ++i) {
    Call call = static_cast<Call>(i);
    std::vector<EnvFault> faults;
    std::string error;
    ASSERT_TRUE(
        tarnfw::parseFaultSpec(std::string(tarnfw::callName(call)) + ":2:9", &faults, &error))
        << error;
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].call, call);
  }
}

TEST(FaultSpec, RefusedEntries) {
  // Names must match exactly, without the FW_ prefix and in the right case. The period starts at
  // 1, and 99999999999 is beyond 32 bits. Codes 0 and 256 lie just outside the accepted range; 0
  // would read as success. A trailing or doubled comma leaves an empty entry, which the error
  // quotes as "".
  const struct {
    const char* spec;
    const char* named;  // part of the error text
  } cases[] = {
      {"SetConnectionAttr", "SetConnectionAttr"},
      {"SetConnectionAttr:3", "SetConnectionAttr:3"},
      {"FW_SetConnectionAttr:3:22", "unknown call"},
      {"setconnectionattr:3:22", "unknown call"},
      {"SetConnectionAttr:0:22", "every_k \"0\""},
      {"SetConnectionAttr:-1:22", "every_k \"-1\""},
      {"SetConnectionAttr:99999999999:22", "every_k"},
      {"SetConnectionAttr:3:0", "code \"0\""},
      {"SetConnectionAttr:3:256", "code \"256\""},
      {"SetConnectionAttr:3:x", "code \"x\""},
      {"SetConnectionAttr:3:22,", "\"\""},
      {"SetDomain2IP:2:22,,AddIPAddress:2:22", "\"\""},
  };
  for (const auto& c : cases) {
    std::vector<EnvFault> faults;
    std::string error;
    EXPECT_FALSE(tarnfw::parseFaultSpec(c.spec, &faults, &error)) << c.spec;
    // The message must quote the offending part, so whoever set the variable can find the bad
    // entry.
    EXPECT_NE(error.find(c.named), std::string::npos) << c.spec << ": " << error;
  }
}

}  // namespace
