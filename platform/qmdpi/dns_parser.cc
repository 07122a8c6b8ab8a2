/*
 * Decodes DNS names, judges whether bytes are a DNS message, and reports a message's header, first
 * question and answers to a sink. decodeDnsName underlies all of it: the skipping helpers use only
 * its end offset, and the parser also uses its text. Records have no fixed size, so each offset
 * comes from the end of the item before and the walk stops at the first fault. parseDnsMessage
 * still returns true then, because the header and whatever was read before have already been
 * emitted.
 */
#include "qmdpi/dns_parser.h"

#include <cstring>

#include "base/wire.h"
#include "qmdpi/bundle_table.h"

namespace qmdpi {
namespace {

constexpr uint16_t kTypeCname = 5;

// A dot, backslash, blank or unprintable byte becomes a backslash and three decimal digits (0x2E
// gives \046), so a bare dot in the text only separates labels. There is no room check here;
// decodeDnsName limits the name length before it appends.
void appendByte(DnsName* name, uint8_t c) {
  if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
    name->text[name->textLen++] = static_cast<char>(c);
    return;
  }
  name->text[name->textLen++] = '\\';
  name->text[name->textLen++] = static_cast<char>('0' + c / 100);
  name->text[name->textLen++] = static_cast<char>('0' + (c / 10) % 10);
  name->text[name->textLen++] = static_cast<char>('0' + c % 10);
}

// Skips a name without decoding: the offset after it, or 0 on any fault.
uint32_t skipName(const uint8_t* msg, uint32_t len, uint32_t off) {
  DnsName name;
  // A name takes at least one byte, so a good end offset is never 0.
  return decodeDnsName(msg, len, off, &name) == NameStatus::kOk ? name.endOffset : 0;
}

struct Question {
  uint32_t start = 0;
  uint32_t end = 0;
  uint16_t type = 0;
  uint16_t cls = 0;
};

bool readQuestion(const uint8_t* msg, uint32_t len, uint32_t off, Question* q) {
  uint32_t after = skipName(msg, len, off);
  if (after == 0 || after + 4 > len) return false;
  q->start = off;
  q->end = after + 4;
  q->type = base::be16(msg + after);
  q->cls = base::be16(msg + after + 2);
  return true;
}

// Offset after the resource record at `off`, or 0.
uint32_t skipRecord(const uint8_t* msg, uint32_t len, uint32_t off) {
  uint32_t after = skipName(msg, len, off);
  if (after == 0 || after + 10 > len) return 0;
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes after the name, with the length
  // at offset 8.
  uint32_t rdlen = base::be16(msg + after + 8);
  if (after + 10 + rdlen > len) return 0;
  return after + 10 + rdlen;
}

}  // namespace

NameStatus decodeDnsName(const uint8_t* msg, uint32_t msgLen, uint32_t offset, DnsName* name) {
  name->textLen = 0;
  name->wireLen = 0;
  name->endOffset = 0;
  name->plain = true;
  uint32_t pos = offset;
  int hops = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msgLen) return NameStatus::kTruncated;
    uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= msgLen) return NameStatus::kTruncated;
      // The low 14 bits are an offset from the message start: C0 0C points to 12.
      uint32_t target = ((b & 0x3Fu) << 8) | msg[pos + 1];
      if (target >= pos) return NameStatus::kForwardPointer;
      // Pointing backwards does not rule out a loop, as labels before a pointer can lead to it
      // again; the hop limit ends that.
      if (++hops > kMaxPointerHops) return NameStatus::kTooManyHops;
      // The record goes on after the first pointer, wherever later ones lead, so the end is set
      // only once.
      if (!jumped) name->endOffset = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((b & 0xC0) != 0) return NameStatus::kLabelTooLong;
    if (b == 0) {
      name->wireLen += 1;
      if (name->wireLen > kMaxNameWire) return NameStatus::kNameTooLong;
      if (!jumped) name->endOffset = pos + 1;
      if (name->textLen == 0) name->text[name->textLen++] = '.';
      name->text[name->textLen] = '\0';
      return NameStatus::kOk;
    }
    if (b > kMaxLabel) return NameStatus::kLabelTooLong;
    if (pos + 1 + b > msgLen) return NameStatus::kTruncated;
    name->wireLen += 1u + b;
    // The 1 keeps room for the root byte. Checking before the label is copied also bounds the
    // text.
    if (name->wireLen + 1 > kMaxNameWire) return NameStatus::kNameTooLong;
    if (name->textLen != 0) name->text[name->textLen++] = '.';
    for (uint32_t i = 0; i < b; ++i) {
      uint8_t c = msg[pos + 1 + i];
      if (c == 0 || c >= 0xC0) name->plain = false;
      appendByte(name, c);
    }
    pos += 1u + b;
  }
}

bool looksLikeDns(const uint8_t* msg, uint32_t len, bool portHint) {
  // The smallest question is a root name (1), type (2) and class (2), hence 5.
  if (msg == nullptr || len < kDnsHeaderLen + 5) return false;
  uint8_t opcode = (msg[2] >> 3) & 0x0F;
  if (opcode == 3 || opcode > 6) return false;
  uint16_t qd = base::be16(msg + 4);
  uint16_t an = base::be16(msg + 6);
  uint16_t ns = base::be16(msg + 8);
  uint16_t ar = base::be16(msg + 10);
  bool response = (msg[2] & 0x80) != 0;
  if (qd != 1) return false;
  Question q;
  if (!readQuestion(msg, len, kDnsHeaderLen, &q)) return false;
  if (q.type == 0) return false;
  uint16_t cls = q.cls & 0x7FFF;  // mDNS uses the top bit for unicast responses
  if (cls != 1 && cls != 3 && cls != 4 && cls != 254 && cls != 255) return false;
  // On a hinted port the question is enough, so a message cut off in its records still passes.
  // Otherwise the checks below must hold as well.
  if (portHint) return true;
  if ((msg[3] & 0x40) != 0) return false;  // Z bit
  if (!response && (msg[3] & 0x0F) != 0) return false;
  uint32_t records = static_cast<uint32_t>(an) + ns + ar;
  if (records > 256) return false;
  uint32_t off = q.end;
  for (uint32_t i = 0; i < records; ++i) {
    off = skipRecord(msg, len, off);
    if (off == 0) return false;
  }
  // All records must end exactly at the message end; bytes left over mean it is something else.
  return off == len;
}

bool parseDnsMessage(const uint8_t* msg, uint32_t len, AttrSink* sink) {
  if (msg == nullptr || len < kDnsHeaderLen) return false;
  sink->emit(kProtoDns, kAttrDnsHeaderRaw, msg, kDnsHeaderLen);
  uint16_t qd = base::be16(msg + 4);
  uint16_t an = base::be16(msg + 6);
  uint32_t off = kDnsHeaderLen;
  DnsName name;
  for (uint16_t i = 0; i < qd; ++i) {
    if (decodeDnsName(msg, len, off, &name) != NameStatus::kOk) return true;
    uint32_t end = name.endOffset + 4;
    if (end > len) return true;
    // Later questions are only stepped over, which is needed to find the answers.
    if (i == 0) {
      sink->emit(kProtoDns, kAttrDnsQuery, msg + off, end - off);
      sink->emit(kProtoDns, kAttrDnsQueryName, name.text, name.textLen);
    }
    off = end;
  }
  for (uint16_t i = 0; i < an; ++i) {
    if (decodeDnsName(msg, len, off, &name) != NameStatus::kOk) return true;
    uint32_t fixed = name.endOffset;
    if (fixed + 10 > len) return true;
    uint16_t type = base::be16(msg + fixed);
    uint32_t ttl = base::be32(msg + fixed + 4);
    uint32_t rdlen = base::be16(msg + fixed + 8);
    uint32_t end = fixed + 10 + rdlen;
    if (end > len) return true;
    // Consumers find the fixed fields by walking the owner name byte by byte; an owner name
    // with 0x00 or >= 0xC0 inside a label would send them to the wrong offset.
    if (name.plain) {
      sink->emit(kProtoDns, kAttrDnsSectionAnswerRaw, msg + off, end - off);
      // `type` and `ttl` are locals, which works because the sink copies the value before emit
      // returns.
      sink->emit(kProtoDns, kAttrDnsHostType, &type, sizeof type);
      sink->emit(kProtoDns, kAttrDnsTtl, &ttl, sizeof ttl);
      if (type == kTypeCname && sink->wants(kProtoDns, kAttrDnsHost)) {
        DnsName target;
        // The limit is the record's end, not the message's, so the target cannot run into the next
        // record, while pointers back to earlier names still resolve.
        if (decodeDnsName(msg, end, fixed + 10, &target) == NameStatus::kOk &&
            target.endOffset <= end) {
          sink->emit(kProtoDns, kAttrDnsHost, target.text, target.textLen);
        }
      }
    }
    off = end;
  }
  return true;
}

}  // namespace qmdpi
