/*
 * Forwards packet channel calls to the library and runs firewall calls under a guard that keeps
 * the shared handle open while they last. fwInitialize publishes the handle in gFirewall; each
 * wrapper or IDS callback then holds a FirewallCall, calls the library if it found a handle, and
 * logs a non-zero result. fwExit withdraws the handle and waits for gCallsInFlight to reach zero
 * before closing. Attributes, domain maps and uuid commands are built in steps (create, add, set
 * or execute, release), and the caller has to keep that order. prepareFilterIdentity fills the
 * filter record that many of these calls take.
 */
#include "connector/filter_connector.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "common/logging.h"

namespace distdpi {

namespace {

// These two are the numeric syslog(3) priorities LOG_ERR and LOG_INFO; a lower number is more
// severe.
constexpr int kSyslogError = 3;
constexpr int kSyslogInfo = 6;
// An array rather than a pointer, so that sizeof gives the 10 characters plus the NUL. With a
// pointer, prepareFilterIdentity would copy a length taken from the pointer size.
constexpr char kAgentName[] = "orvane-sfw";
constexpr uint8_t kFilterTag = 7;

// The open firewall. Wrappers announce themselves in gCallsInFlight before reading the handle,
// so that fwExit can wait for the calls that still use it before closing it.
std::atomic<TarnFwHandle*> gFirewall{nullptr};
std::atomic<int> gCallsInFlight{0};

// Scope guard for one use of the firewall. It has to be a named local: a temporary would drop the
// count at the end of its own statement, before the library call. The count also covers the
// logging that follows, so fwExit waits for that too.
class FirewallCall {
 public:
  FirewallCall() {
    // Both operations use the default sequentially consistent order, and so do the exchange and
    // the load in fwExit. Either this call reads null, or fwExit sees the raised count and waits.
    // With the two lines swapped, a call could read the handle, fwExit could see a count of 0 and
    // close, and the call would go on with a closed handle.
    gCallsInFlight.fetch_add(1);
    handle_ = gFirewall.load();
  }
  ~FirewallCall() { gCallsInFlight.fetch_sub(1); }
  // A copy would lower the count twice for one increase. The count would then miss a running call,
  // or go negative and keep fwExit waiting, since it waits for exactly 0.
  FirewallCall(const FirewallCall&) = delete;
  FirewallCall& operator=(const FirewallCall&) = delete;
  TarnFwHandle* handle() const { return handle_; }
  bool open() const { return handle_ != nullptr; }

 private:
  TarnFwHandle* handle_;
};

// Names and values printed into failure messages: bounded, and with control bytes written as
// \xNN, because domain names and attribute texts come from the network.
std::string printable(const char* text, size_t maxLength) {
  std::string out;
  if (!text) return out;
  // Stops at the first NUL or at maxLength, whichever comes first, so text that has a length but
  // no terminator is not read past its end.
  size_t n = strnlen(text, maxLength);
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, the byte 0xc3 would be -61, count as below 0x20 and be escaped. As
    // unsigned it is 195 and passes through unchanged, like every byte from 0x80 up.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // A newline becomes the four characters \x0a, which with the NUL take 5 of the 8 bytes in
      // buf.
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string filterName(const FilterIdentity& filter) {
  // The bound is the size of the field itself, so a name that fills it without a NUL still prints
  // correctly.
  return printable(filter.name, sizeof filter.name);
}

// Results are int but the messages print them with %u: 19 shows as 19, and -1 as 4294967295.
unsigned rc(int code) { return static_cast<unsigned>(code); }

}  // namespace

int FilterConnectorImpl::SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source,
                                 SlgPacket* packet, uint8_t flag) {
  // The leading :: is essential here and in the forwarders below. Inside the class the plain name
  // finds the member itself, which would call itself without end.
  return ::SendPkt(filterHash, kind, source, packet, flag);
}

uint8_t* FilterConnectorImpl::GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                                        uint32_t length) {
  return ::GetPktBuf(packet, buffer, bufferSize, length);
}

uint32_t FilterConnectorImpl::GetPktLen(SlgPacket* packet) { return ::GetPktLen(packet); }

uint32_t FilterConnectorImpl::GetSegCount(SlgPacket* packet) { return ::GetSegCount(packet); }

void FilterConnectorImpl::PktFree(SlgPacket* packet, uint32_t reason) { ::PktFree(packet, reason); }

uint64_t FilterConnectorImpl::GetPktFreeCount() { return ::GetPktFreeCount(); }

uint64_t FilterConnectorImpl::GetPktFreeCountError() { return ::GetPktFreeCountError(); }

uint64_t FilterConnectorImpl::GetPktFreeCountCopy() { return ::GetPktFreeCountCopy(); }

uint64_t FilterConnectorImpl::GetPktOutCount() { return ::GetPktOutCount(); }

void FilterConnectorImpl::stop_pell_service() { ::stop_pell_service(); }

void FilterConnectorImpl::dp_update_thread_connect(SlgDpUpdateCallback callback, void* context) {
  ::dp_update_thread_connect(callback, context);
}

void FilterConnectorImpl::dp_update_thread_wake() { ::dp_update_thread_wake(); }

bool FilterConnectorImpl::GetFilterInfoFromHash(uint64_t filterHash, FilterIdentity* identity,
                                                uint32_t maxNameLength, uint32_t* value) {
  return ::GetFilterInfoFromHash(filterHash, identity, maxNameLength, value);
}

// On false the record is only partly filled: the agent and tag are set, but the channel's value is
// not stored. A caller should use it only after true.
bool prepareFilterIdentity(uint64_t filterHash, FilterIdentity* identity) {
  memset(identity, 0, sizeof *identity);
  // Leaves out the NUL; the zeroes from the memset follow the text wherever the field is longer.
  memcpy(identity->agent, kAgentName, sizeof kAgentName - 1);
  identity->value[3] = kFilterTag;
  FilterConnectorAL* c = FilterConnectorAL::current();
  uint32_t value = 0;
  // Goes through the current connector instead of calling the library directly, so whichever
  // FilterConnectorAL is installed answers. Having none installed counts as an unknown filter.
  if (!c || !c->GetFilterInfoFromHash(filterHash, identity, 63, &value)) return false;
  // Guarantees a terminated name whatever the lookup wrote; a name that filled the whole field
  // loses its last byte.
  identity->name[sizeof identity->name - 1] = '\0';
  // Stores the low 24 bits, lowest byte first, and drops the top byte because value[3] holds the
  // tag. For example, 0x00012345 gives 0x45, 0x23, 0x01, followed by 7.
  identity->value[0] = value & 0xff;
  identity->value[1] = (value >> 8) & 0xff;
  identity->value[2] = (value >> 16) & 0xff;
  return true;
}

int fwInitialize(TarnFwHandle** handle) {
  static const char* const kOptions[] = {"FWIODeviceName", "/dev/qor-tarn"};
  uint32_t info = 0;
  TarnFwHandle* opened = nullptr;
  // Opens into a local first, so a failure leaves both *handle and gFirewall untouched. A zero
  // result with a null handle also counts as failure, since null means "not open" to the wrappers.
  if (FW_Initialize(65536, &info, 1, 2, kOptions, &opened) != 0 || !opened) return -1;
  *handle = opened;
  // From here on, wrappers on other threads can use the library. A second successful call replaces
  // the recorded handle without closing the earlier one.
  gFirewall.store(opened);
  return 0;
}

void fwExit(TarnFwHandle* handle) {
  if (!handle) return;
  // A failed exchange overwrites its first argument, so it works on a copy; FW_Exit below still
  // needs the original handle.
  TarnFwHandle* expected = handle;
  // Withdraws the handle only if it is the recorded one; any other handle is closed without
  // waiting. Calls that start during the wait raise the count briefly, read null and return
  // kFwNotOpen. Calling fwExit while the same thread holds a FirewallCall would never return,
  // because its own count stays above 0.
  if (gFirewall.compare_exchange_strong(expected, nullptr)) {
    while (gCallsInFlight.load() != 0) std::this_thread::yield();
  }
  FW_Exit(handle);
}

int IdsDropCallback(void* flow, uint64_t stateId) {
  FirewallCall fw;
  // With no handle the library is skipped and the result is 19, so a closed firewall is logged and
  // returned like a library error. The wrappers below follow the same pattern.
  int result = fw.open() ? FW_SetIDSFlowAttr(fw.handle(), flow, stateId, 1) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to SetIDSFlowAttr for state_id %lu. rc %u\n",
                     static_cast<unsigned long>(stateId), rc(result));
  }
  return result;
}

int IdsBypassCallback(void* flow, uint64_t argument, uint8_t value) {
  FirewallCall fw;
  int result = fw.open() ? FW_BypassIDSFlow(fw.handle(), flow, argument, value) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to set bypass for IDS flow %u\n", rc(result));
  }
  return result;
}

// Without an open firewall *attr is not written, so the caller must check the result before using
// it. The attribute then goes through the fwAddAttr calls and fwSetConnectionAttr, and ends in
// fwReleaseConnectionAttr.
int fwCreateConnectionAttr(uint64_t connectionId, const FilterIdentity& filter, TarnAttr** attr) {
  FirewallCall fw;
  int result = fw.open() ? FW_CreateConnectionAttr(fw.handle(), &filter, 0, 0, connectionId, attr)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to CreateConnAttr for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

int fwAddAttrInt(TarnAttr* attr, uint32_t keyId, int64_t value) {
  FirewallCall fw;
  // The library call takes no handle, but the guard is still needed: it keeps fwExit from closing
  // the library while attr is being changed.
  int result = fw.open() ? FW_AddAttrINT(attr, keyId, value) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to add INT attr for keyID (%u), value(%ld). rc %u\n",
                     keyId, static_cast<long>(value), rc(result));
  }
  return result;
}

int fwAddAttrStr(TarnAttr* attr, uint32_t keyId, const char* text, uint32_t length) {
  FirewallCall fw;
  int result = fw.open() ? FW_AddAttrSTR(attr, keyId, text, length) : kFwNotOpen;
  if (result != 0) {
    // The length bounds the logged text as well, so text needs no terminator; a null text prints
    // as an empty value.
    qor::writeSyslog(kSyslogError, "Failed to add STR attr for keyID (%u), value(%s), rc %u\n",
                     keyId, printable(text, length).c_str(), rc(result));
  }
  return result;
}

int fwAddAttrDns(TarnAttr* attr, uint32_t keyId, const char* domain, uint32_t domainLength,
                 uint32_t recordType, uint32_t responseCode, uint32_t transactionId) {
  FirewallCall fw;
  int result = fw.open() ? FW_AddAttrDNS(attr, keyId, domain, domainLength, recordType,
                                         responseCode, transactionId)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError,
                     "Failed to add DNS attr for keyID (%u), domain(%s), txn_id(%u). rc %u\n",
                     keyId, printable(domain, domainLength).c_str(), transactionId, rc(result));
  }
  return result;
}

// Does not release attr, whether it succeeds or fails; that stays a separate call, unlike in
// fwSetDomain2IP.
int fwSetConnectionAttr(const FilterIdentity& filter, int ignored, TarnAttr* attr) {
  (void)ignored;
  FirewallCall fw;
  uint32_t value = 0;
  // The library gets the address of a local here, and whatever it stores there is dropped.
  int result = fw.open() ? FW_SetConnectionAttr(fw.handle(), &filter, 0, attr, &value) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to set attr for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

// Returns nothing, so a failure shows only in the log. Without an open firewall the library is not
// called and attr is left as it was.
void fwReleaseConnectionAttr(TarnAttr* attr) {
  FirewallCall fw;
  int result = fw.open() ? FW_ReleaseConnectionAttr(attr) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to release attr for filter rc %u\n", rc(result));
  }
}

// A handle made here takes its addresses through fwAddIPAddress and then ends in either
// fwSetDomain2IP or fwReleaseDomain2IPHandle, not both, since the first one already releases it.
int fwCreateDomain2IPHandle(const FilterIdentity& filter, const char* domain,
                            uint32_t lengthWithNul, TarnDomain** domainHandle) {
  FirewallCall fw;
  int result = fw.open() ? FW_CreateDomain2IPHandle(fw.handle(), &filter, domain, lengthWithNul,
                                                    domainHandle)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to Create domain to ip handle for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

int fwAddIPAddress(TarnDomain* domainHandle, const void* address, uint16_t type, uint32_t ttl) {
  FirewallCall fw;
  int result = fw.open() ? FW_AddIPAddress(domainHandle, address, ttl) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to add domain ip address type (%d), ttl (%u). rc %u\n",
                     static_cast<int>(type), ttl, rc(result));
  }
  return result;
}

int fwSetDomain2IP(TarnDomain* domainHandle) {
  // One guard spans both library calls, so fwExit cannot close the firewall between setting the
  // map and releasing the handle.
  FirewallCall fw;
  if (!fw.open()) {
    qor::writeSyslog(kSyslogInfo, "Failed to set domain to ip map. rc %u\n", rc(kFwNotOpen));
    // Returns before either library call, so in this case the handle has not been released.
    return kFwNotOpen;
  }
  int setResult = FW_SetDomain2IP(fw.handle(), domainHandle);
  if (setResult != 0) {
    qor::writeSyslog(kSyslogInfo, "Failed to set domain to ip map. rc %u\n", rc(setResult));
  }
  // Runs even when setting the map failed, so the caller must not use or release the handle after
  // this point.
  int releaseResult = FW_ReleaseDomain2IPHandle(fw.handle(), domainHandle);
  if (releaseResult != 0) {
    qor::writeSyslog(kSyslogError, "Failed to release domain to ip map. rc %u\n",
                     rc(releaseResult));
  }
  // The first failure wins: a set result of 5 with a release result of 7 returns 5, while 0 with 7
  // returns 7. Both failures have been logged by then.
  return setResult != 0 ? setResult : releaseResult;
}

int fwReleaseDomain2IPHandle(TarnDomain* domainHandle) {
  FirewallCall fw;
  int result = fw.open() ? FW_ReleaseDomain2IPHandle(fw.handle(), domainHandle) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to release domain to ip map. rc %u\n", rc(result));
  }
  return result;
}

int fwCreateDomainUuidModifyCmd(const FilterIdentity& filter, void* reserved, uint8_t flag,
                                TarnUuidCmd** command) {
  FirewallCall fw;
  int result = fw.open()
                   ? FW_CreateDomainUuidModifyCmd(fw.handle(), &filter, reserved, flag, command)
                   : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to Create domain to uuid handle for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

// Called between creating the command and executing it, once for each domain to add.
int fwAddDomainUuidEntry(const char* domain, uint32_t uuidCount, const uint8_t* uuids,
                         uint64_t generation, uint32_t ttl, TarnUuidCmd* command) {
  FirewallCall fw;
  int result = fw.open() ? FW_AddDomainUuidEntry(domain, uuidCount, uuids, generation, ttl, command)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(
        kSyslogError, "Failed to add domain uuid set for domain %s, gennum (%lu). rc %u\n",
        printable(domain, 255).c_str(), static_cast<unsigned long>(generation), rc(result));
  }
  return result;
}

// Leaves the command allocated on success and on failure; fwReleaseDomainUuidModifyCmd is still to
// be called.
int fwExecuteDomainUuidModifyCmd(const FilterIdentity& filter, TarnUuidCmd* command,
                                 void* reserved) {
  FirewallCall fw;
  int result = fw.open() ? FW_ExecuteDomainUuidModifyCmd(fw.handle(), &filter, command, reserved)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to set domain to uuid map for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

int fwReleaseDomainUuidModifyCmd(TarnUuidCmd* command) {
  FirewallCall fw;
  int result = fw.open() ? FW_ReleaseDomainUuidModifyCmd(command) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to release domain to uuid map. rc %u\n", rc(result));
  }
  return result;
}

// Starts the read side: the map made here is passed to fwExecuteGetDomainUuidCmd, read with
// fwGetDomainUuidEntry and given back with fwReleaseGetDomainUuidMapCmd.
int fwCreateGetDomainUuidCmd(const FilterIdentity& filter, uint8_t kind, uint8_t mode,
                             uint32_t size, uint64_t generation, uint64_t nextGeneration,
                             TarnUuidMap** map) {
  FirewallCall fw;
  int result = fw.open() ? FW_CreateGetDomainUuidCmd(fw.handle(), &filter, 0, kind, mode, size,
                                                     generation, nextGeneration, map)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError,
                     "Failed to Create get domain uuid map handle for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

int fwGetDomainUuidNumAndSize(const FilterIdentity& filter, uint8_t kind, uint32_t generation,
                              uint32_t nextGeneration, uint32_t* count, uint32_t* size) {
  FirewallCall fw;
  int result = fw.open() ? FW_GetDomainUuidNumAndSize(fw.handle(), &filter, 0, kind, generation,
                                                      nextGeneration, count, size)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError,
                     "Failed to get domain uuid map number and size for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

// The caller must keep the pointer stored in *data, because the release call takes it together
// with the map.
int fwExecuteGetDomainUuidCmd(TarnUuidMap* map, void** data) {
  FirewallCall fw;
  int result = fw.open() ? FW_ExecuteGetDomainUuidCmd(fw.handle(), 0, map, data) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to set domain to uuid map. rc %u\n", rc(result));
  }
  return result;
}

// Reads the entry at one index per call. When the firewall is not open none of the outputs are
// written, so check the result before reading them.
int fwGetDomainUuidEntry(TarnUuidMap* map, uint8_t kind, uint32_t index, char* name,
                         uint32_t nameSize, uint32_t* uuidCount, uint8_t* uuids,
                         uint32_t uuidCapacity, uint64_t* generation, uint32_t* ttl,
                         uint32_t* value, uint8_t* valid) {
  FirewallCall fw;
  int result = fw.open() ? FW_GetDomainUuidEntry(map, kind, index, name, nameSize, uuidCount, uuids,
                                                 uuidCapacity, generation, ttl, value, valid)
                         : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to get domain uuid entry. rc %u\n", rc(result));
  }
  return result;
}

int fwReleaseGetDomainUuidMapCmd(TarnUuidMap* map, void* data) {
  FirewallCall fw;
  int result = fw.open() ? FW_ReleaseGetDomainUuidMapCmd(fw.handle(), map, data) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to release get domain uuid map handle . rc %u\n",
                     rc(result));
  }
  return result;
}

// A failure message names the filter but not requestId, so a caller that needs to know which
// request failed must log it itself.
int fwSetDNSRevalDone(const FilterIdentity& filter, uint64_t requestId) {
  FirewallCall fw;
  int result = fw.open() ? FW_SetDNSRevalDone(fw.handle(), &filter, requestId) : kFwNotOpen;
  if (result != 0) {
    qor::writeSyslog(kSyslogError, "Failed to set dns revalidation to done for filter %s. rc %u\n",
                     filterName(filter).c_str(), rc(result));
  }
  return result;
}

}  // namespace distdpi
