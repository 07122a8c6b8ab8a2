// The service's only road to the packet channel and the firewall.
//
// FilterConnectorImpl forwards each packet channel operation of FilterConnectorAL to the library
// unchanged. The fw* free functions wrap the firewall calls: they supply the process-wide
// firewall handle and write a system log line for every non-zero result, which they return
// unchanged. The packet path and the DNS programming both use them, hence a folder of its own
// below both.
#pragma once

#include <cstdint>
#include <memory>

#include "distdpi/filter_connector_al.h"
#include "distdpi/filter_identity.h"
#include "slipgate/slipgate.h"
#include "tarnfw/tarnfw.h"

namespace distdpi {

class FilterConnectorImpl : public FilterConnectorAL {
 public:
  int SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source, SlgPacket* packet,
              uint8_t flag) override;
  uint8_t* GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                     uint32_t length) override;
  uint32_t GetPktLen(SlgPacket* packet) override;
  uint32_t GetSegCount(SlgPacket* packet) override;
  void PktFree(SlgPacket* packet, uint32_t reason) override;
  uint64_t GetPktFreeCount() override;
  uint64_t GetPktFreeCountError() override;
  uint64_t GetPktFreeCountCopy() override;
  uint64_t GetPktOutCount() override;
  void stop_pell_service() override;
  void dp_update_thread_connect(SlgDpUpdateCallback callback, void* context) override;
  void dp_update_thread_wake() override;
  bool GetFilterInfoFromHash(uint64_t filterHash, FilterIdentity* identity, uint32_t maxNameLength,
                             uint32_t* value) override;
};

// Builds the filter record for `filterHash` (zeroed, agent "orvane-sfw", tag byte 7, the
// channel's name and value). False when the channel knows no such filter; the caller logs
// "failed to find filter with hash (%lu)".
bool prepareFilterIdentity(uint64_t filterHash, FilterIdentity* identity);

// What every wrapper returns, without calling the library, while no firewall is open (ENODEV).
constexpr int kFwNotOpen = 19;

// Opens the firewall library (FW_Initialize with the device "/dev/qor-tarn") into *handle and,
// on success, records the handle for the fw* wrappers. -1 on failure, silently; *handle is then
// left as it was.
int fwInitialize(TarnFwHandle** handle);
// Withdraws the handle from the wrappers, waits for the wrapper calls still using it, then
// closes the library. Null does nothing.
void fwExit(TarnFwHandle* handle);

// IDS flow callbacks registered with the packet channel.
int IdsDropCallback(void* flow, uint64_t stateId);
int IdsBypassCallback(void* flow, uint64_t argument, uint8_t value);

// Firewall wrappers. Each returns the library's result (0 success); a non-zero result has
// already been written to the system log. Without an open firewall they return non-zero.
int fwCreateConnectionAttr(uint64_t connectionId, const FilterIdentity& filter, TarnAttr** attr);
int fwAddAttrInt(TarnAttr* attr, uint32_t keyId, int64_t value);
int fwAddAttrStr(TarnAttr* attr, uint32_t keyId, const char* text, uint32_t length);
int fwAddAttrDns(TarnAttr* attr, uint32_t keyId, const char* domain, uint32_t domainLength,
                 uint32_t recordType, uint32_t responseCode, uint32_t transactionId);
int fwSetConnectionAttr(const FilterIdentity& filter, int ignored, TarnAttr* attr);
void fwReleaseConnectionAttr(TarnAttr* attr);
int fwCreateDomain2IPHandle(const FilterIdentity& filter, const char* domain,
                            uint32_t lengthWithNul, TarnDomain** domainHandle);
// `address` is the 144-byte address block; `type` its record's type, for the message.
int fwAddIPAddress(TarnDomain* domainHandle, const void* address, uint16_t type, uint32_t ttl);
// Sets the map and then always releases the handle.
int fwSetDomain2IP(TarnDomain* domainHandle);
// Releases a handle that is given up without setting its map.
int fwReleaseDomain2IPHandle(TarnDomain* domainHandle);
int fwCreateDomainUuidModifyCmd(const FilterIdentity& filter, void* reserved, uint8_t flag,
                                TarnUuidCmd** command);
int fwAddDomainUuidEntry(const char* domain, uint32_t uuidCount, const uint8_t* uuids,
                         uint64_t generation, uint32_t ttl, TarnUuidCmd* command);
int fwExecuteDomainUuidModifyCmd(const FilterIdentity& filter, TarnUuidCmd* command,
                                 void* reserved);
int fwReleaseDomainUuidModifyCmd(TarnUuidCmd* command);
int fwCreateGetDomainUuidCmd(const FilterIdentity& filter, uint8_t kind, uint8_t mode,
                             uint32_t size, uint64_t generation, uint64_t nextGeneration,
                             TarnUuidMap** map);
int fwGetDomainUuidNumAndSize(const FilterIdentity& filter, uint8_t kind, uint32_t generation,
                              uint32_t nextGeneration, uint32_t* count, uint32_t* size);
int fwExecuteGetDomainUuidCmd(TarnUuidMap* map, void** data);
int fwGetDomainUuidEntry(TarnUuidMap* map, uint8_t kind, uint32_t index, char* name,
                         uint32_t nameSize, uint32_t* uuidCount, uint8_t* uuids,
                         uint32_t uuidCapacity, uint64_t* generation, uint32_t* ttl,
                         uint32_t* value, uint8_t* valid);
int fwReleaseGetDomainUuidMapCmd(TarnUuidMap* map, void* data);
int fwSetDNSRevalDone(const FilterIdentity& filter, uint64_t requestId);

}  // namespace distdpi
