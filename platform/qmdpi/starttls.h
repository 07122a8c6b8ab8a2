// Protocols that may turn into TLS on the same connection (STARTTLS and its kin, HTTP CONNECT):
// what a client line asks and what a server line answers. Each reads only the bytes it is given.
#pragma once

#include <cstdint>

namespace qmdpi {

enum class UpgradeAsk {
  kNegotiate,  // part of the set-up before an upgrade (EHLO, CAPABILITY, a stream opening ...)
  kUpgrade,    // asks for TLS
  kOther,      // anything else: the session goes on in clear
};
enum class UpgradeAnswer {
  kNone,    // not an answer to an upgrade request
  kAccept,  // TLS follows
  kRefuse,
};

// `app` is a bundle protocol ID (smtp, submission, imap, pop3, ftp, xmpp, postgresql, http).
UpgradeAsk upgradeAsk(uint16_t app, const uint8_t* p, uint32_t len);
UpgradeAnswer upgradeAnswer(uint16_t app, const uint8_t* p, uint32_t len);

// The first message of a PostgreSQL frontend: 1 a startup message of protocol 3.0, 2 an SSL
// request, 3 a GSS encryption request, 0 none of them.
int postgresqlOpening(const uint8_t* p, uint32_t len);
// An XML stream opening of XMPP (client or server namespace), from either side.
bool isXmppStream(const uint8_t* p, uint32_t len);

}  // namespace qmdpi
