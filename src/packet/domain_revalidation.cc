#include "packet/domain_revalidation.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/logging.h"
#include "config/config_store.h"
#include "connector/filter_connector.h"

namespace distdpi {

namespace {

constexpr uint32_t kDomainNameSize = 255;

// The handles of one revalidation. Whatever was created and not yet released (a failed release
// counts as released) is released once, by cleanUp.
struct Revalidation {
  TarnUuidMap* map = nullptr;
  void* mapData = nullptr;
  TarnUuidCmd* command = nullptr;
  std::unique_ptr<uint8_t[]> uuids;

  void cleanUp() {
    DUDI_INFO("Cleaning up");
    if (command) {
      TarnUuidCmd* c = command;
      command = nullptr;
      if (fwReleaseDomainUuidModifyCmd(c) != 0) DUDI_ERROR("failed to clean up domain uuid handle");
    }
    if (map) {
      TarnUuidMap* m = map;
      map = nullptr;
      if (fwReleaseGetDomainUuidMapCmd(m, mapData) != 0) {
        DUDI_ERROR("failed to clean up domain uuid map handle");
      }
    }
    uuids.reset();
  }
};

// Reads how many domains the filter's map holds at generation `g` and opens the handles of the
// revalidation. False (after its message) on the first failure.
bool openMaps(const FilterIdentity& filter, uint32_t g, Revalidation& r, uint32_t& count) {
  uint32_t size = 0;
  if (fwGetDomainUuidNumAndSize(filter, 1, g, g + 1, &count, &size) != 0) {
    DUDI_ERROR("failed to get domain uuid map number and size");
    return false;
  }
  if (fwCreateGetDomainUuidCmd(filter, 3, 1, size, g, static_cast<uint64_t>(g) + 1, &r.map) != 0) {
    r.map = nullptr;
    DUDI_ERROR("failed to create domain to uuid map handle");
    return false;
  }
  if (fwCreateDomainUuidModifyCmd(filter, nullptr, 0, &r.command) != 0) {
    r.command = nullptr;
    DUDI_ERROR("failed to create domain to uuid connection handle");
    return false;
  }
  if (fwExecuteGetDomainUuidCmd(r.map, &r.mapData) != 0) {
    DUDI_ERROR("failed to execute get domain uuid map");
    return false;
  }
  return true;
}

// Programs entry `index` of the stored map with the profiles it matches at `generation`; an
// invalid entry is skipped. False (after its message) on a failure.
bool reprogramDomain(const FilterIdentity& filter, uint32_t index, const RegexInterface& matcher,
                     uint64_t generation, Revalidation& r) {
  char name[kDomainNameSize] = {};
  uint32_t storedCount = 0;
  uint64_t storedGeneration = 0;
  uint32_t storedTtl = 0;
  uint32_t value = 0;
  uint8_t valid = 0;
  if (fwGetDomainUuidEntry(r.map, 1, index, name, sizeof name, &storedCount, nullptr, 0,
                           &storedGeneration, &storedTtl, &value, &valid) != 0) {
    DUDI_ERROR("failed to get domain uuid entry");
    return false;
  }
  if (valid == 0) return true;
  name[sizeof name - 1] = '\0';

  // Each domain is programmed with the profiles it matches itself.
  UuidSet matched;
  matcher.get(name, matched);
  const size_t n = matched.size();
  r.uuids.reset(new (std::nothrow) uint8_t[(n == 0 ? 1 : n) * kUuidSize]());
  if (!r.uuids) {
    DUDI_ERROR("could not allocate space for uuids");
    return false;
  }
  uint8_t* out = r.uuids.get();
  for (const Uuid& uuid : matched) {
    memcpy(out, uuid.data(), kUuidSize);
    out += kUuidSize;
  }
  if (fwAddDomainUuidEntry(name, static_cast<uint32_t>(n), r.uuids.get(), generation, value,
                           r.command) != 0) {
    DUDI_ERROR("failed to add domain to uuid entry");
    return false;
  }
  if (fwExecuteDomainUuidModifyCmd(filter, r.command, nullptr) != 0) {
    DUDI_ERROR("failed to set domain to uuid mapping");
    return false;
  }
  r.uuids.reset();
  return true;
}

// Tells the firewall the revalidation is done and releases the two handles, each once.
bool finish(const FilterIdentity& filter, uint64_t requestId, Revalidation& r) {
  if (fwSetDNSRevalDone(filter, requestId) != 0) {
    DUDI_ERROR("failed to set DNS revalidation to done.");
    return false;
  }
  TarnUuidCmd* command = r.command;
  r.command = nullptr;
  if (fwReleaseDomainUuidModifyCmd(command) != 0) {
    DUDI_ERROR("failed to release domain to uuid handle");
    return false;
  }
  TarnUuidMap* map = r.map;
  r.map = nullptr;
  if (fwReleaseGetDomainUuidMapCmd(map, r.mapData) != 0) {
    DUDI_ERROR("failed to release domain uuid map handle");
    return false;
  }
  return true;
}

}  // namespace

void revalidateDomains(const PacketEntry& entry) {
  // Held for the whole call: a configuration commit meanwhile does not free it, and every
  // domain is matched and programmed against this one generation.
  const MatcherPtr matcher = ConfigStore::instance().getMatcher();
  const uint64_t generation = matcher->generation();
  DUDI_INFO("Revalidating domains to generation number %lu",
            static_cast<unsigned long>(generation));

  FilterIdentity filter;
  if (!prepareFilterIdentity(entry.filterHash, &filter)) {
    DUDI_ERROR("failed to find filter with hash (%lu)",
               static_cast<unsigned long>(entry.filterHash));
    return;
  }

  Revalidation r;
  uint32_t count = 0;
  if (!openMaps(filter, entry.mapGeneration, r, count)) return r.cleanUp();
  for (uint32_t i = 0; i < count; ++i) {
    if (!reprogramDomain(filter, i, *matcher, generation, r)) return r.cleanUp();
  }
  if (!finish(filter, entry.connectionId, r)) r.cleanUp();
}

}  // namespace distdpi
