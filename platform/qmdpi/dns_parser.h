// DNS message parsing for hostile input: compression pointers may only point backwards, at most
// kMaxPointerHops are followed, labels are at most 63 bytes and names at most 255 bytes on the
// wire, and every length is checked against the message.
#pragma once

#include <cstdint>

#include "qmdpi/attr_sink.h"

namespace qmdpi {

constexpr uint32_t kDnsHeaderLen = 12;
constexpr int kMaxPointerHops = 16;
constexpr uint32_t kMaxNameWire = 255;
constexpr uint32_t kMaxLabel = 63;
// Presentation text of a 255-byte name with every byte escaped as \DDD fits.
constexpr uint32_t kMaxNameText = 1024;

enum class NameStatus {
  kOk,
  kTruncated,       // runs past the message
  kForwardPointer,  // pointer to itself or beyond
  kTooManyHops,
  kLabelTooLong,  // label type bits 01/10 (extended labels) also end up here
  kNameTooLong,
};

struct DnsName {
  char text[kMaxNameText];
  uint32_t textLen = 0;
  uint32_t wireLen = 0;    // labels and length bytes, root byte included
  uint32_t endOffset = 0;  // offset after the name where it starts (after the first pointer)
  bool plain = true;       // no label byte is 0x00 or >= 0xC0 (byte walks find its end)
};

// Decodes the name at `offset`. Text is dotted presentation form ("." for the root); bytes
// outside printable ASCII, '.', and '\\' inside a label are written as \DDD.
NameStatus decodeDnsName(const uint8_t* msg, uint32_t msgLen, uint32_t offset, DnsName* name);

// Whether `msg` is a plausible DNS message. With `portHint` (a DNS port) only the header and the
// question must parse; without it every record must parse and end exactly at the message end.
bool looksLikeDns(const uint8_t* msg, uint32_t len, bool portHint);

// Emits the message's attributes in order: header_raw, query, dns_query, then per answer
// section_answer_raw, host_type, ttl and (CNAME) host. A message cut short (a bounded TCP
// reassembly) yields what is complete. Returns false when not even the header is there.
bool parseDnsMessage(const uint8_t* msg, uint32_t len, AttrSink* sink);

}  // namespace qmdpi
