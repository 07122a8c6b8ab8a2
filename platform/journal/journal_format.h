// The journals of the packet channel and the firewall: the names of their events and fields,
// and the one way a line is written and read back. The channel and the firewall write them; the
// report tool reads them.
//
// Every line is one JSON object in UTF-8, whatever bytes the traffic held: valid UTF-8 is kept,
// and every byte that is not part of a valid UTF-8 sequence stands for the code point of its
// value (U+0080 to U+00FF, as if the text were Latin-1). A name that is entirely UTF-8 or
// entirely Latin-1 is thus read back as its bytes; both journals write a name the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace journal {

// The version of the format that the writers of this build follow; every line carries it.
// Version 1 (no journal_version field) had only the fields marked "v1" in the READMEs.
inline constexpr int kFormatVersion = 2;

namespace event {
// The packet channel's.
inline constexpr char kConnectionOpened[] = "connection_opened";
inline constexpr char kFlow[] = "flow";  // a connection the channel forgot: ended or idle
inline constexpr char kReplaySummary[] = "replay_summary";
inline constexpr char kQueueSummary[] = "queue_summary";
// The firewall's.
inline constexpr char kConnectionAttributes[] = "connection_attributes";
inline constexpr char kDomainAddresses[] = "domain_addresses";
inline constexpr char kDomainUuids[] = "domain_uuids";
inline constexpr char kRevalidationDone[] = "revalidation_done";
inline constexpr char kIdsVerdict[] = "ids_verdict";
}  // namespace event

namespace field {
// Every line.
inline constexpr char kEvent[] = "event";
inline constexpr char kFilter[] = "filter";
inline constexpr char kJournalVersion[] = "journal_version";
inline constexpr char kTimestamp[] = "timestamp";   // ISO-8601, microseconds, UTC
inline constexpr char kEventType[] = "event_type";  // the same as "event"
// Every connection event (connection_opened, connection_attributes, flow).
inline constexpr char kFlowId[] = "flow_id";
inline constexpr char kSrcIp[] = "src_ip";
inline constexpr char kDestIp[] = "dest_ip";
inline constexpr char kDestPort[] = "dest_port";
inline constexpr char kProto[] = "proto";
// connection_attributes: names and nested objects beside the numbers.
inline constexpr char kAppProto[] = "app_proto";
inline constexpr char kAppProtos[] = "app_protos";
inline constexpr char kTls[] = "tls";
inline constexpr char kHttp[] = "http";
inline constexpr char kFtp[] = "ftp";
inline constexpr char kSmb[] = "smb";
inline constexpr char kSnmp[] = "snmp";
inline constexpr char kVersion[] = "version";
inline constexpr char kVersionId[] = "version_id";
inline constexpr char kCipherSuite[] = "cipher_suite";
inline constexpr char kCipherSuiteId[] = "cipher_suite_id";
inline constexpr char kServerName[] = "server_name";
inline constexpr char kHttpMethod[] = "http_method";
inline constexpr char kHostname[] = "hostname";
inline constexpr char kCommand[] = "command";
inline constexpr char kRrname[] = "rrname";  // members of a "dns" record, beside name/type/rcode
inline constexpr char kRrtype[] = "rrtype";
inline constexpr char kRcodeName[] = "rcode_name";
// flow: "flow" holds these.
inline constexpr char kPktsToServer[] = "pkts_toserver";
inline constexpr char kPktsToClient[] = "pkts_toclient";
inline constexpr char kBytesToServer[] = "bytes_toserver";
inline constexpr char kBytesToClient[] = "bytes_toclient";
inline constexpr char kStart[] = "start";
inline constexpr char kEnd[] = "end";
inline constexpr char kState[] = "state";    // "new" (one side only), "established", "closed"
inline constexpr char kReason[] = "reason";  // "timeout" (idle), "closed", "shutdown" (run end)
inline constexpr char kInspection[] = "inspection";
// Every firewall line.
inline constexpr char kSeq[] = "seq";
inline constexpr char kTime[] = "time";
// connection_opened.
inline constexpr char kConnId[] = "conn_id";
inline constexpr char kProtocol[] = "protocol";
inline constexpr char kSrc[] = "src";
inline constexpr char kSrcPort[] = "src_port";
inline constexpr char kDst[] = "dst";
inline constexpr char kDstPort[] = "dst_port";
inline constexpr char kFirstSeen[] = "first_seen";
// replay_summary.
inline constexpr char kEnded[] = "ended";
inline constexpr char kDelivered[] = "delivered";
inline constexpr char kSent[] = "sent";
inline constexpr char kSendFailed[] = "send_failed";
inline constexpr char kFreed[] = "freed";
inline constexpr char kFreedOther[] = "other";  // member of "freed" beside the reasons "0".."3"
inline constexpr char kDoubleReleases[] = "double_releases";
inline constexpr char kUnknownReleases[] = "unknown_releases";
inline constexpr char kOutstanding[] = "outstanding";
inline constexpr char kSkipped[] = "skipped";
inline constexpr char kDropped[] = "dropped";
// queue_summary (with state, and the replay_summary counters).
inline constexpr char kQueues[] = "queues";
inline constexpr char kReceived[] = "received";
inline constexpr char kVerdicts[] = "verdicts";
inline constexpr char kAccept[] = "accept";  // members of "verdicts"
inline constexpr char kAcceptMarked[] = "accept_marked";
inline constexpr char kDrop[] = "drop";
inline constexpr char kFailedOpen[] = "failed_open";
inline constexpr char kPending[] = "pending";
inline constexpr char kLate[] = "late";
inline constexpr char kBatchVerdicts[] = "batch_verdicts";
inline constexpr char kSends[] = "sends";
inline constexpr char kEnobufs[] = "enobufs";
inline constexpr char kNetlinkErrors[] = "netlink_errors";
inline constexpr char kQueueFull[] = "queue_full";
inline constexpr char kKernel[] = "kernel";
inline constexpr char kQueueDropped[] = "queue_dropped";  // members of "kernel"
inline constexpr char kUserDropped[] = "user_dropped";
inline constexpr char kIdSequence[] = "id_sequence";
inline constexpr char kConntrackInPackets[] = "conntrack_in_packets";
// connection_attributes (with conn_id).
inline constexpr char kAppIds[] = "app_ids";
inline constexpr char kIntAttrs[] = "int_attrs";
inline constexpr char kStrAttrs[] = "str_attrs";
inline constexpr char kDns[] = "dns";
inline constexpr char kName[] = "name";  // members of a "dns" record
inline constexpr char kType[] = "type";
inline constexpr char kRcode[] = "rcode";
inline constexpr char kTxnId[] = "txn_id";
// domain_addresses and domain_uuids.
inline constexpr char kDomain[] = "domain";
inline constexpr char kAddresses[] = "addresses";
inline constexpr char kAddress[] = "address";  // members of an "addresses" entry
inline constexpr char kTtl[] = "ttl";
inline constexpr char kUuids[] = "uuids";
inline constexpr char kGeneration[] = "generation";
// revalidation_done (with generation).
inline constexpr char kRequestId[] = "request_id";
// ids_verdict.
inline constexpr char kVerdict[] = "verdict";
inline constexpr char kFlow[] = "flow";
inline constexpr char kArgument[] = "argument";
inline constexpr char kStateId[] = "state_id";
inline constexpr char kValue[] = "value";
}  // namespace field

// A line being built; members keep the order they were added in.
using Object = nlohmann::ordered_json;

// "2026-12-20T21:40:00.123456Z" for a time in microseconds since the epoch.
std::string isoTime(int64_t micros);
// The wall clock now, in microseconds since the epoch.
int64_t nowMicros();

// `bytes` as UTF-8 by the rule above.
std::string validUtf8(std::string_view bytes);

// The object as one compact line ending in '\n', every string (names too) made UTF-8 by the
// rule above.
std::string line(Object object);

// Appends `text` on a file opened with O_APPEND, one line at a time in the process, so that the
// lines of several writers sharing the file never mix; a write cut short is continued. False
// when it was not written whole (errno tells why, ENOSPC when the file system took nothing
// more); the part that was written is then taken off the file again (or, when that fails, ended
// with a newline), so that no reader takes a fragment for a record.
bool writeLine(int fd, const std::string& text);

// Deeper nesting than this in a line is refused: no journal line nests that deep.
inline constexpr int kMaxDepth = 64;

// One journal line read back: bytes that are not UTF-8 (as older writers left them) are taken
// by the rule above, so that a name reads the same from either journal. Nothing when the text
// is not one JSON value or nests deeper than kMaxDepth.
std::optional<nlohmann::json> parseLine(std::string_view text);

}  // namespace journal
