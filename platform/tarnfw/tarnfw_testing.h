// Test access to the firewall model: fault injection, read-back of what was programmed, handle
// counters, rule publication and reset. Part of the `tarnfw` library; the service never calls it.
//
// A binary that uses this API counts as a test build: handle misuse (double release, use after
// release, unknown handle, leak at FW_Exit or reset) aborts the process unless
// setAbortOnMisuse(false) is called. Every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnfw::testing {

// One entry per FW_ call that can be made to fail.
enum class Call {
  Initialize,
  Exit,
  CreateConnectionAttr,
  AddAttrINT,
  AddAttrSTR,
  AddAttrDNS,
  SetConnectionAttr,
  ReleaseConnectionAttr,
  CreateDomain2IPHandle,
  AddIPAddress,
  SetDomain2IP,
  ReleaseDomain2IPHandle,
  CreateDomainUuidModifyCmd,
  AddDomainUuidEntry,
  ExecuteDomainUuidModifyCmd,
  ReleaseDomainUuidModifyCmd,
  GetDomainUuidNumAndSize,
  CreateGetDomainUuidCmd,
  ExecuteGetDomainUuidCmd,
  GetDomainUuidEntry,
  ReleaseGetDomainUuidMapCmd,
  SetDNSRevalDone,
  BypassIDSFlow,
  SetIDSFlowAttr,
  GetLibVerboseLevel,
  SetLibVerboseLevel,
};

// The next `count` calls of `call` (after handle checks) return `code` and change nothing,
// except that releasing calls (FW_Release*, FW_Exit) still release their handle.
void failNext(Call call, uint32_t count, int code);
// From now on every `period`-th call of `call` fails with `code` (period 0 turns it off).
void failEvery(Call call, uint32_t period, int code);
void clearFaults();
// How many calls of `call` were made since the last reset (failed ones included).
uint64_t callCount(Call call);

struct DnsRecord {
  std::string name;
  uint32_t recordType = 0;
  uint32_t responseCode = 0;
  uint32_t transactionId = 0;
};

struct ConnectionState {
  std::vector<int64_t> appIds;           // key 0, in the order added
  std::map<uint32_t, int64_t> intAttrs;  // other integer keys
  std::map<uint32_t, std::string> strAttrs;
  std::vector<DnsRecord> dns;  // key 17, accumulated over every set
  uint32_t setCount = 0;       // committed FW_SetConnectionAttr calls
};

struct AddressState {
  std::string address;  // inet_ntop text
  uint32_t ttl = 0;
  int64_t expiry = 0;  // model clock seconds
};

using Uuid = std::array<uint8_t, 16>;

struct UuidEntryState {
  std::vector<Uuid> uuids;
  uint64_t generation = 0;
  uint32_t ttl = 0;
  bool valid = true;  // false once its TTL ran out
};

struct RevalidationState {
  uint64_t requestId = 0;
  uint32_t generation = 0;
  bool requested = false;  // published by the model (false: a request id it never issued)
  bool done = false;
};

struct IdsVerdict {
  enum Kind { Bypass, FlowAttr } kind = Bypass;
  uintptr_t flow = 0;
  uint64_t argument = 0;  // bypass argument, or the state id
  uint32_t value = 0;
};

struct HandleCounters {
  uint64_t live = 0;  // attribute, domain, command and map handles now alive
  uint64_t created = 0;
  uint64_t released = 0;
  uint64_t doubleReleases = 0;
  uint64_t useAfterRelease = 0;
  uint64_t unknownHandles = 0;
  uint64_t leaks = 0;  // found alive at FW_Exit or reset
  uint64_t openFirewalls = 0;
};

std::vector<std::string> filters();
std::optional<ConnectionState> connection(const std::string& filter, uint64_t connectionId);
std::map<uint64_t, ConnectionState> connections(const std::string& filter);
std::map<std::string, std::vector<AddressState>> domainAddresses(const std::string& filter);
std::map<std::string, UuidEntryState> domainUuids(const std::string& filter);
std::vector<RevalidationState> revalidations(const std::string& filter);
uint32_t mapGeneration(const std::string& filter);
// The 24-bit value and tag byte of the filter record last seen for that filter.
uint32_t filterWord(const std::string& filter);
std::vector<IdsVerdict> idsVerdicts();
HandleCounters handleCounters();
uint32_t verboseLevel(uint32_t component);

// Publishes rules of `generation` for `filter`: when newer than the filter's map generation it
// becomes the map generation and the packet channel is asked for a revalidation. Returns the
// request id, or 0 when the generation was not newer.
uint64_t publishRules(const std::string& filter, uint32_t generation);

// Forgets every filter, verdict, fault, counter and level, and the clock offset. Open firewall
// handles stay open; other live handles are reported as leaks first.
void reset();
void setAbortOnMisuse(bool abort);
// Journal file for the following changes ("" turns it off); overrides TARNFW_JOURNAL.
void setJournalPath(const std::string& path);
// Publication file polled while a firewall is open (see README); overrides TARNFW_PUBLISH_FILE
// from the next FW_Initialize that starts the poller on.
void setPublishFile(const std::string& path);
// Moves the model's clock (TTL expiry) by `seconds`.
void advanceClock(int64_t seconds);

}  // namespace tarnfw::testing
