/*
 * Exercises the model's revalidation requests and the listing of a filter's domain entries. A
 * publication with a newer generation opens a request, FW_SetDNSRevalDone marks one as done by its
 * ID, and tt::revalidations shows the result. A listing runs in a fixed order: ask for count and
 * size, create the command, execute it, read the entries, release it. The last test opens its own
 * firewall, because the publish file has to be set before FW_Initialize.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tarnfw_test_support.h"

namespace {

using namespace tarnfw_test;
namespace tt = tarnfw::testing;

class Revalidation : public FirewallTest {
 protected:
  // Stores one domain entry for the fixture's filter. Each value in firstBytes becomes a UUID with
  // that first byte and 15 zero bytes, so {1, 2} fills 32 bytes with 1 at offset 0 and 2 at offset
  // 16.
  void program(const char* domain, std::vector<uint8_t> firstBytes, uint64_t generation,
               uint32_t ttl) {
    std::vector<uint8_t> uuids(16 * firstBytes.size());
    for (size_t i = 0; i < firstBytes.size(); ++i) uuids[16 * i] = firstBytes[i];
    TarnUuidCmd* c = nullptr;
    ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &c), 0);
    ASSERT_EQ(FW_AddDomainUuidEntry(domain, static_cast<uint32_t>(firstBytes.size()), uuids.data(),
                                    generation, ttl, c),
              0);
    ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
    ASSERT_EQ(FW_ReleaseDomainUuidModifyCmd(c), 0);
  }
};

TEST_F(Revalidation, PublishingANewerGenerationOpensARequest) {
  uint64_t first = tt::publishRules("web-filter", 4);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(tt::mapGeneration("web-filter"), 4u);
  // A return of 0 means that no request was opened, for an equal generation as well as a lower
  // one.
  EXPECT_EQ(tt::publishRules("web-filter", 4), 0u) << "not newer";
  EXPECT_EQ(tt::publishRules("web-filter", 3), 0u);
  uint64_t second = tt::publishRules("web-filter", 5);
  EXPECT_GT(second, first);

  // Completing the first request must leave the second one open.
  ASSERT_EQ(FW_SetDNSRevalDone(fw_, filter_.data(), first), 0);
  auto r = tt::revalidations("web-filter");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].requested);
  EXPECT_TRUE(r[0].done);
  EXPECT_EQ(r[0].generation, 4u);
  EXPECT_FALSE(r[1].done);

  // An unknown ID is accepted and gets a record of its own, done but not requested.
  ASSERT_EQ(FW_SetDNSRevalDone(fw_, filter_.data(), 999), 0);
  r = tt::revalidations("web-filter");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[2].requested) << "a request the model never issued is still marked";
  EXPECT_TRUE(r[2].done);
}

TEST_F(Revalidation, TheGetCallsListTheFiltersEntries) {
  program("a.example.com", {1, 2}, 7, 0);
  program("b.example.com", {3}, 7, 20);
  program("c.example.com", {}, 7, 0);
  // An entry under a second filter, which the count of 3 below must not include.
  auto other = filterRecord("other");
  {
    TarnUuidCmd* c = nullptr;
    ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, other.data(), nullptr, 0, &c), 0);
    ASSERT_EQ(FW_AddDomainUuidEntry("elsewhere.org", 0, nullptr, 1, 0, c), 0);
    ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, other.data(), c, nullptr), 0);
    ASSERT_EQ(FW_ReleaseDomainUuidModifyCmd(c), 0);
  }
  // One second past the 20-second lifetime of b.example.com. The entry is still listed afterwards,
  // but with valid at 0.
  tt::advanceClock(21);

  uint32_t count = 0, size = 0;
  ASSERT_EQ(FW_GetDomainUuidNumAndSize(fw_, filter_.data(), 0, 1, 4, 5, &count, &size), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_GT(size, 0u);

  TarnUuidMap* map = nullptr;
  ASSERT_EQ(FW_CreateGetDomainUuidCmd(fw_, filter_.data(), 0, 3, 1, size, 4, 5, &map), 0);
  char name[255];
  // 22 is EINVAL: the map exists but has not been executed yet.
  EXPECT_EQ(FW_GetDomainUuidEntry(map, 1, 0, name, sizeof name, nullptr, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr),
            22)
      << "entries are read only after the execution";
  void* data = nullptr;
  ASSERT_EQ(FW_ExecuteGetDomainUuidCmd(fw_, 0, map, &data), 0);
  ASSERT_NE(data, nullptr);

  struct Expected {
    const char* name;
    uint32_t uuids;
    uint8_t firstByteOfSecond;
    uint32_t ttl;
    uint8_t valid;
  } expected[] = {
      {"a.example.com", 2, 2, 0, 1}, {"b.example.com", 1, 0, 20, 0}, {"c.example.com", 0, 0, 0, 1}};
  for (uint32_t i = 0; i < count; ++i) {
    // The outputs start at values no entry is expected to hold, so a call that leaves one
    // unwritten fails the checks.
    uint32_t n = 0, ttl = 99, value = 99;
    uint64_t generation = 0;
    uint8_t valid = 9;
    // Room for two UUIDs, the capacity passed to the call. Byte 16 begins the second one and stays
    // 0 for entries with fewer.
    uint8_t uuids[32] = {};
    ASSERT_EQ(FW_GetDomainUuidEntry(map, 1, i, name, sizeof name, &n, uuids, 2, &generation, &ttl,
                                    &value, &valid),
              0);
    EXPECT_STREQ(name, expected[i].name);
    EXPECT_EQ(n, expected[i].uuids);
    EXPECT_EQ(uuids[16], expected[i].firstByteOfSecond);
    EXPECT_EQ(generation, 7u);
    EXPECT_EQ(ttl, expected[i].ttl);
    EXPECT_EQ(value, expected[i].ttl) << "the value is the TTL to program back";
    EXPECT_EQ(valid, expected[i].valid) << name;
  }
  // "a.example.com" needs 14 bytes with its terminator, so a buffer of 5 gives 28, ENOSPC.
  char tiny[5];
  EXPECT_EQ(FW_GetDomainUuidEntry(map, 1, 0, tiny, sizeof tiny, nullptr, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr),
            28);
  // Valid indexes are 0 to 2, so index 3 gives 2, ENOENT.
  EXPECT_EQ(FW_GetDomainUuidEntry(map, 1, 3, name, sizeof name, nullptr, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr),
            2);
  EXPECT_EQ(FW_ReleaseGetDomainUuidMapCmd(fw_, map, data), 0);
  EXPECT_EQ(tt::handleCounters().live, 0u);
}

TEST_F(Revalidation, AFilterWithoutEntriesListsNothing) {
  // Both start at 9 to show that the call writes the zeros itself.
  uint32_t count = 9, size = 9;
  ASSERT_EQ(FW_GetDomainUuidNumAndSize(fw_, filter_.data(), 0, 1, 0, 1, &count, &size), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
  TarnUuidMap* map = nullptr;
  void* data = nullptr;
  ASSERT_EQ(FW_CreateGetDomainUuidCmd(fw_, filter_.data(), 0, 3, 1, 0, 0, 1, &map), 0);
  ASSERT_EQ(FW_ExecuteGetDomainUuidCmd(fw_, 0, map, &data), 0);
  EXPECT_EQ(FW_ReleaseGetDomainUuidMapCmd(fw_, map, data), 0);
}

TEST_F(Revalidation, PublicationsArriveThroughThePolledFile) {
  ASSERT_EQ(FW_Exit(fw_), 0);
  // Cleared so that TearDown does not close the same handle again if an assertion ends the test
  // here.
  fw_ = nullptr;
  char tmpl[] = "/tmp/tarnfw-publish-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  tt::setPublishFile(tmpl);
  const char* options[] = {"FWIODeviceName", "/dev/qor-tarn"};
  ASSERT_EQ(FW_Initialize(65536, nullptr, 1, 2, options, &fw_), 0);

  FILE* f = fopen(tmpl, "w");
  ASSERT_NE(f, nullptr);
  // The comment and the malformed line are to be skipped, and "edge" after them shows that reading
  // goes on.
  fputs("# filter generation\nweb-filter 12\nnot a generation line\nedge 3\n", f);
  fclose(f);
  // Waits up to about two seconds (200 times 10 ms) for the last line of the file to take effect.
  for (int i = 0; i < 200 && tt::mapGeneration("edge") != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tt::mapGeneration("web-filter"), 12u);
  EXPECT_EQ(tt::mapGeneration("edge"), 3u);
  EXPECT_EQ(tt::revalidations("web-filter").size(), 1u);

  ASSERT_EQ(FW_Exit(fw_), 0) << "closing the last firewall stops the poller";
  fw_ = nullptr;
  tt::setPublishFile("");
  unlink(tmpl);
}

}  // namespace
