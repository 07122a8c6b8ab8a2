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

  const uint32_t g = entry.mapGeneration;
  Revalidation r;
  uint32_t count = 0;
  uint32_t size = 0;
  if (fwGetDomainUuidNumAndSize(filter, 1, g, g + 1, &count, &size) != 0) {
    DUDI_ERROR("failed to get domain uuid map number and size");
    return r.cleanUp();
  }
  if (fwCreateGetDomainUuidCmd(filter, 3, 1, size, g, static_cast<uint64_t>(g) + 1, &r.map) != 0) {
    r.map = nullptr;
    DUDI_ERROR("failed to create domain to uuid map handle");
    return r.cleanUp();
  }
  if (fwCreateDomainUuidModifyCmd(filter, nullptr, 0, &r.command) != 0) {
    r.command = nullptr;
    DUDI_ERROR("failed to create domain to uuid connection handle");
    return r.cleanUp();
  }
  if (fwExecuteGetDomainUuidCmd(r.map, &r.mapData) != 0) {
    DUDI_ERROR("failed to execute get domain uuid map");
    return r.cleanUp();
  }

  char name[kDomainNameSize];
  UuidSet matched;
  for (uint32_t i = 0; i < count; ++i) {
    memset(name, 0, sizeof name);
    uint32_t storedCount = 0;
    uint64_t storedGeneration = 0;
    uint32_t storedTtl = 0;
    uint32_t value = 0;
    uint8_t valid = 0;
    if (fwGetDomainUuidEntry(r.map, 1, i, name, sizeof name, &storedCount, nullptr, 0,
                             &storedGeneration, &storedTtl, &value, &valid) != 0) {
      DUDI_ERROR("failed to get domain uuid entry");
      return r.cleanUp();
    }
    if (valid == 0) continue;
    name[sizeof name - 1] = '\0';

    // Emptied per domain: each is programmed with the profiles it matches itself.
    matched.clear();
    matcher->get(name, matched);
    const size_t n = matched.size();
    r.uuids.reset(new (std::nothrow) uint8_t[(n == 0 ? 1 : n) * kUuidSize]());
    if (!r.uuids) {
      DUDI_ERROR("could not allocate space for uuids");
      return r.cleanUp();
    }
    uint8_t* out = r.uuids.get();
    for (const Uuid& uuid : matched) {
      memcpy(out, uuid.data(), kUuidSize);
      out += kUuidSize;
    }
    if (fwAddDomainUuidEntry(name, static_cast<uint32_t>(n), r.uuids.get(), generation, value,
                             r.command) != 0) {
      DUDI_ERROR("failed to add domain to uuid entry");
      return r.cleanUp();
    }
    if (fwExecuteDomainUuidModifyCmd(filter, r.command, nullptr) != 0) {
      DUDI_ERROR("failed to set domain to uuid mapping");
      return r.cleanUp();
    }
    r.uuids.reset();
  }

  if (fwSetDNSRevalDone(filter, entry.connectionId) != 0) {
    DUDI_ERROR("failed to set DNS revalidation to done.");
    return r.cleanUp();
  }
  TarnUuidCmd* command = r.command;
  r.command = nullptr;
  if (fwReleaseDomainUuidModifyCmd(command) != 0) {
    DUDI_ERROR("failed to release domain to uuid handle");
    return r.cleanUp();
  }
  TarnUuidMap* map = r.map;
  r.map = nullptr;
  if (fwReleaseGetDomainUuidMapCmd(map, r.mapData) != 0) {
    DUDI_ERROR("failed to release domain uuid map handle");
    return r.cleanUp();
  }
}

}  // namespace distdpi
