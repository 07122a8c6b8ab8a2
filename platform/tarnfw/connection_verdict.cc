/*
 * Folds the attributes programmed on a connection into one mark and a set of label bits with their
 * mask. verdictFor recomputes everything from the state it is given and keeps nothing between
 * calls; small tables and switches map each version, method or command to its bit, with a
 * catch-all bit for values they do not list.
 */
#include "tarnfw/connection_verdict.h"

#include <cstring>

#include "tarnfw/tarnfw.h"

namespace tarnfw::nft {
namespace {

constexpr int kDnsClass = 3;

struct Named {
  const char* text;
  int bit;
};

const Named kHttpMethods[] = {
    {"GET", kLabelHttpGet},         {"HEAD", kLabelHttpHead},     {"POST", kLabelHttpPost},
    {"PUT", kLabelHttpPut},         {"DELETE", kLabelHttpDelete}, {"CONNECT", kLabelHttpConnect},
    {"OPTIONS", kLabelHttpOptions}, {"TRACE", kLabelHttpTrace},   {"PATCH", kLabelHttpPatch},
};

const Named kFtpClasses[] = {{"GET", kLabelFtpGet},
                             {"PUT", kLabelFtpPut},
                             {"LS", kLabelFtpLs},
                             {"UNKNOWN", kLabelFtpUnknown}};

// Versions are the numbers TLS uses on the wire, so 0x0303 is TLS 1.2.
int tlsBit(int64_t version) {
  switch (version) {
    case 0x0300:
      return kLabelSsl30;
    case 0x0301:
      return kLabelTls10;
    case 0x0302:
      return kLabelTls11;
    case 0x0303:
      return kLabelTls12;
    case 0x0304:
      return kLabelTls13;
    default:
      return kLabelTlsOther;
  }
}

int smbBit(int64_t version) {
  switch (version) {
    case 1:
      return kLabelSmb1;
    case 2:
      return kLabelSmb2;
    case 3:
      return kLabelSmb3;
    default:
      return kLabelSmbOther;
  }
}

void setRange(Labels* labels, int first, int last) {
  for (int bit = first; bit <= last; ++bit) labels->set(bit);
}

}  // namespace

bool Labels::empty() const {
  for (uint8_t b : bytes) {
    if (b) return false;
  }
  return true;
}

bool Labels::operator==(const Labels& other) const {
  return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

int applicationClass(int64_t appId) {
  switch (appId) {
    case 67:
      return 1;
    case 199:
      return 2;
    case 32:
      return kDnsClass;
    case 45:
      return 4;
    case 185:
    case 5330:
      return 7;
    default:
      return 0;
  }
}

ConnectionVerdict verdictFor(const testing::ConnectionState& state) {
  ConnectionVerdict v;
  int appClass = 0;
  uint32_t app = 0;
  for (int64_t id : state.appIds) {
    // Class and ID are picked separately: an ID without a class keeps the class found earlier but
    // still replaces app. IDs 67 then 5000 give class 1 with app 5000, a mark of 0x80011388 when
    // no DNS is involved.
    if (int c = applicationClass(id)) appClass = c;
    // The last ID is the most specific one the service found; -1 says "no application".
    app = id > 0 && id <= static_cast<int64_t>(kAppMask) ? static_cast<uint32_t>(id) : 0;
  }
  // DNS wins over whatever class the IDs gave; ID 32 alone yields 0x00030020, without the decision
  // bit.
  bool dns = appClass == kDnsClass || !state.dns.empty();
  if (dns) appClass = kDnsClass;
  if (!state.appIds.empty() || dns) {
    v.mark = (dns ? 0 : kDecisionBit) | (static_cast<uint32_t>(appClass) << kClassShift) | app;
  }

  // The mask covers bits 0 to 35 and 111 to 127 whatever attributes are present; 36 to 110 stay
  // outside.
  setRange(&v.mask, kLabelSsl30, kLabelFtpUnknown);
  setRange(&v.mask, kLabelCipherKnown, 127);
  auto intAttr = state.intAttrs.find(TARNFW_KEY_TLS_VERSION);
  if (intAttr != state.intAttrs.end()) v.labels.set(tlsBit(intAttr->second));
  intAttr = state.intAttrs.find(TARNFW_KEY_TLS_CIPHER);
  if (intAttr != state.intAttrs.end() && intAttr->second >= 0 && intAttr->second <= 0xffff) {
    // Suite 0 sets no suite bits, so this bit tells it from no suite at all. 0x1301 adds bits 112,
    // 120, 121 and 124.
    v.labels.set(kLabelCipherKnown);
    for (int i = 0; i < 16; ++i) {
      if ((intAttr->second >> i) & 1) v.labels.set(kLabelCipherFirst + i);
    }
  }
  intAttr = state.intAttrs.find(TARNFW_KEY_SMB_VERSION);
  if (intAttr != state.intAttrs.end()) v.labels.set(smbBit(intAttr->second));
  auto strAttr = state.strAttrs.find(TARNFW_KEY_HTTP_METHOD);
  if (strAttr != state.strAttrs.end()) {
    int bit = kLabelHttpOther;
    for (const Named& m : kHttpMethods) {
      // The match is exact and case-sensitive: "get" ends up as kLabelHttpOther.
      if (strAttr->second == m.text) bit = m.bit;
    }
    v.labels.set(bit);
  }
  strAttr = state.strAttrs.find(TARNFW_KEY_FTP_COMMAND);
  if (strAttr != state.strAttrs.end()) {
    int bit = kLabelFtpUnknown;
    for (const Named& c : kFtpClasses) {
      if (strAttr->second == c.text) bit = c.bit;
    }
    v.labels.set(bit);
  }
  return v;
}

}  // namespace tarnfw::nft
