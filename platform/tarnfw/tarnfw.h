// The firewall: connection attributes, IDS verdicts, domain-to-address and domain-to-profile
// maps, and the library's own log levels. Every call may come from any thread.
//
// `filter` arguments point at the caller's 100-byte filter record: the filter name
// (NUL-terminated, at most 63 characters) at offset 0, the agent name at 64, and a 32-bit
// little-endian word at 96 (bits 0-23 the filter value, bits 24-31 a tag).
#pragma once

// A C interface: C headers and typedefs on purpose.
// NOLINTBEGIN(modernize-deprecated-headers, modernize-use-using)
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnFwHandle TarnFwHandle;
typedef struct TarnAttr TarnAttr;        // connection attribute set being built
typedef struct TarnDomain TarnDomain;    // domain-to-address update being built
typedef struct TarnUuidCmd TarnUuidCmd;  // domain-to-UUID modify command
typedef struct TarnUuidMap TarnUuidMap;  // get-domain-UUID command (a filter's entries)

#define TARNFW_COMPONENT_UNKNOWN 64u
#define TARNFW_COMPONENT_COUNT 19u

// Attribute key ids of FW_AddAttr* and of profile attributes; TarnFirewall::str2attrkey gives
// the id of a key text.
enum TarnAttrKey {
  TARNFW_KEY_APP_ID = 0,       // application IDs, in the order added
  TARNFW_KEY_TLS_VERSION = 1,  // integer
  TARNFW_KEY_TLS_CIPHER = 2,   // integer, the cipher suite
  TARNFW_KEY_SMB_VERSION = 3,  // integer, 1 to 3
  TARNFW_KEY_HTTP_METHOD = 4,  // text
  TARNFW_KEY_FTP_COMMAND = 6,  // text, the command class
  TARNFW_KEY_DOMAIN_NAME = 7,  // profile attribute: an FQDN
  TARNFW_KEY_IDS = 8,
  TARNFW_KEY_TLS_SERVER_NAME = 9,  // text, the server name a TLS (or QUIC) client asked for
  TARNFW_KEY_HTTP_HOST = 10,       // text, the Host header of an HTTP request
  TARNFW_KEY_DNS = 17,             // DNS records (FW_AddAttrDNS)
};

// 0 on success; only then is *handle set. `options` holds `option_count` strings, key then value
// ("FWIODeviceName", "/dev/qor-tarn").
int FW_Initialize(uint32_t max_entries, uint32_t* info, uint32_t mode, uint32_t option_count,
                  const char* const* options, TarnFwHandle** handle);
int FW_Exit(TarnFwHandle* handle);

int FW_CreateConnectionAttr(TarnFwHandle* handle, const void* filter, uint32_t flags,
                            uint32_t reserved, uint64_t connection_id, TarnAttr** attr);
int FW_AddAttrINT(TarnAttr* attr, uint32_t key_id, int64_t value);
int FW_AddAttrSTR(TarnAttr* attr, uint32_t key_id, const char* text, uint32_t length);
int FW_AddAttrDNS(TarnAttr* attr, uint32_t key_id, const char* domain, uint32_t domain_length,
                  uint32_t record_type, uint32_t response_code, uint32_t transaction_id);
int FW_SetConnectionAttr(TarnFwHandle* handle, const void* filter, uint32_t flags, TarnAttr* attr,
                         uint32_t* result);
int FW_ReleaseConnectionAttr(TarnAttr* attr);

// `address` is the 144-byte address block: family (16-bit: 1 IPv4, 2 IPv6), 16 bits zero, the
// address in network order in 16 bytes (IPv4 in the first 4), zeros.
int FW_CreateDomain2IPHandle(TarnFwHandle* handle, const void* filter, const char* domain,
                             uint32_t length_with_nul, TarnDomain** domain_handle);
int FW_AddIPAddress(TarnDomain* domain_handle, const void* address, uint32_t ttl);
int FW_SetDomain2IP(TarnFwHandle* handle, TarnDomain* domain_handle);
int FW_ReleaseDomain2IPHandle(TarnFwHandle* handle, TarnDomain* domain_handle);

int FW_CreateDomainUuidModifyCmd(TarnFwHandle* handle, const void* filter, void* reserved,
                                 uint8_t flag, TarnUuidCmd** command);
// `uuids` holds `uuid_count` 16-byte profile identifiers.
int FW_AddDomainUuidEntry(const char* domain, uint32_t uuid_count, const uint8_t* uuids,
                          uint64_t generation, uint32_t ttl, TarnUuidCmd* command);
int FW_ExecuteDomainUuidModifyCmd(TarnFwHandle* handle, const void* filter, TarnUuidCmd* command,
                                  void* reserved);
int FW_ReleaseDomainUuidModifyCmd(TarnUuidCmd* command);

// Reading a filter's domain-to-UUID entries back (revalidation).
int FW_GetDomainUuidNumAndSize(TarnFwHandle* handle, const void* filter, uint32_t reserved,
                               uint8_t kind, uint32_t generation, uint32_t next_generation,
                               uint32_t* count, uint32_t* size);
int FW_CreateGetDomainUuidCmd(TarnFwHandle* handle, const void* filter, uint32_t reserved,
                              uint8_t kind, uint8_t mode, uint32_t size, uint64_t generation,
                              uint64_t next_generation, TarnUuidMap** map);
int FW_ExecuteGetDomainUuidCmd(TarnFwHandle* handle, uint32_t reserved, TarnUuidMap* map,
                               void** data);
// Entry `index` of an executed map: its domain name (NUL-terminated into `name`, at most
// `name_size` bytes with the NUL), its UUIDs (up to `uuid_capacity` into `uuids`, which may be
// null), generation, TTL, and whether the entry is valid.
int FW_GetDomainUuidEntry(TarnUuidMap* map, uint8_t kind, uint32_t index, char* name,
                          uint32_t name_size, uint32_t* uuid_count, uint8_t* uuids,
                          uint32_t uuid_capacity, uint64_t* generation, uint32_t* ttl,
                          uint32_t* value, uint8_t* valid);
int FW_ReleaseGetDomainUuidMapCmd(TarnFwHandle* handle, TarnUuidMap* map, void* data);
int FW_SetDNSRevalDone(TarnFwHandle* handle, const void* filter, uint64_t request_id);

int FW_BypassIDSFlow(TarnFwHandle* handle, void* flow, uint64_t argument, uint8_t value);
int FW_SetIDSFlowAttr(TarnFwHandle* handle, void* flow, uint64_t state_id, uint32_t value);

// Library log levels: 19 components, 0 to 18.
uint32_t FW_StringToComponent(const char* name);  // TARNFW_COMPONENT_UNKNOWN when unknown
const char* FW_ComponentToString(uint32_t component);
int FW_GetLibVerboseLevel(uint32_t component, uint32_t* level);
int FW_SetLibVerboseLevel(uint32_t component, uint32_t level);

// What the model has been told and holds, for monitoring (the service's metrics endpoint).
typedef struct TarnFwStats {
  uint64_t connection_attribute_sets;  // FW_SetConnectionAttr calls committed
  uint64_t domain_address_sets;        // FW_SetDomain2IP calls committed
  uint64_t domain_uuid_entries;        // entries applied by FW_ExecuteDomainUuidModifyCmd
  uint64_t revalidations_done;         // FW_SetDNSRevalDone calls committed
  uint64_t ids_verdicts;               // FW_BypassIDSFlow and FW_SetIDSFlowAttr calls committed
  uint64_t injected_faults;            // calls that returned an injected fault (TARNFW_FAULTS)
  uint64_t handles_created;
  uint64_t handles_released;
  uint64_t handles_live;
  uint64_t handle_leaks;     // found alive at the last FW_Exit
  uint64_t handle_misuses;   // double releases, uses after release, unknown handles
  uint64_t filters;          // filters the model knows
  uint64_t connections;      // connection attribute entries held now, all filters
  uint64_t address_domains;  // domain-to-address entries held now
  uint64_t uuid_domains;     // domain-to-UUID entries held now
  uint64_t evictions;        // entries forgotten because their table was full
} TarnFwStats;
// Any thread; 0, or 22 for a null pointer.
int FW_GetStats(TarnFwStats* stats);

#ifdef __cplusplus
}  // extern "C"
#endif
// NOLINTEND(modernize-deprecated-headers, modernize-use-using)
