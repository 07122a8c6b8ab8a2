// Payload signatures of the line- and datagram-based protocols, and SMB and SNMP headers.
// Each reads only the bytes it is given.
#pragma once

#include <cstdint>

namespace qmdpi {

enum class TextKind {
  kNone,
  kHttpRequest,
  kHttpResponse,
  kRtsp,
  kSip,
};

// Classifies the first line of a segment. For an HTTP request, *method/*methodLen is the verb.
TextKind classifyTextLine(const uint8_t* p, uint32_t len, const uint8_t** method,
                          uint32_t* methodLen);

// The value of the Host header among the header lines that follow the request line in `p`
// (only lines that end within `p`, up to the blank line), without the blanks around it.
bool httpHost(const uint8_t* p, uint32_t len, const uint8_t** host, uint32_t* hostLen);

// OpenVPN control packets that open a session (over TCP, after the 2-byte length): the
// client's hard reset carries its session id, the server's names it back among its
// acknowledgements. openvpnAcks: whether the server's reset `p` names `session`.
enum class OpenvpnReset { kNone, kClient, kServer };
OpenvpnReset openvpnReset(const uint8_t* p, uint32_t len);
bool openvpnAcks(const uint8_t* p, uint32_t len, const uint8_t* session);

bool isSshBanner(const uint8_t* p, uint32_t len);
bool isImapGreeting(const uint8_t* p, uint32_t len);
bool isPop3Greeting(const uint8_t* p, uint32_t len);
bool isBittorrentHandshake(const uint8_t* p, uint32_t len);
// "220" greeting: 1 when it names FTP, 2 when it names SMTP, 3 undecided, 0 not a greeting.
int classifyGreeting220(const uint8_t* p, uint32_t len);
// A client command line's verb: 3 or 4 letters followed by a blank or CRLF. Returns its length.
uint32_t commandVerb(const uint8_t* p, uint32_t len);
bool isFtpOnlyVerb(const uint8_t* verb, uint32_t len);
bool isSmtpOnlyVerb(const uint8_t* verb, uint32_t len);

bool isNtp(const uint8_t* p, uint32_t len);
bool isDhcp(const uint8_t* p, uint32_t len);
bool isDhcp6(const uint8_t* p, uint32_t len);
bool isStun(const uint8_t* p, uint32_t len);
// NetBIOS name service message: a DNS-like header whose first name (question, or answer of a
// response without question) is a first-level encoded NetBIOS name, type NB or NBSTAT, class IN.
bool isNetbiosNameService(const uint8_t* p, uint32_t len);

// SNMP message: the version number (0 v1, 1 v2c, 3 v3), or -1 when not SNMP.
int snmpVersion(const uint8_t* p, uint32_t len);

// NetBIOS session service (or direct TCP) carrying SMB, or a NetBIOS session request.
bool isNbssSmb(const uint8_t* p, uint32_t len);

struct SmbInfo {
  bool isSmb = false;
  bool negotiateResponse = false;
  int version = 0;  // 1, 2, 3; 0 while undecided (SMB2 wildcard dialect 0x02FF)
};
// `p` is one SMB message after the 4-byte session header.
SmbInfo parseSmb(const uint8_t* p, uint32_t len);

}  // namespace qmdpi
