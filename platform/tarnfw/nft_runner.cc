/*
 * Runs nft commands in process through libnftables, and appends an xt NFQUEUE rule over raw
 * netlink where the native queue statement cannot be used. run, check and list share one context
 * with its buffers and flags, so calls on a Runner must not overlap. appendXtQueueRule leaves that
 * context alone and opens a socket per call, sharing only the sequence counter. The chain it names
 * must exist already, so it comes after the table script.
 */
#include "tarnfw/nft_runner.h"

#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnfw::nft {
namespace {

// Null or empty text becomes a fixed sentence, so a failure always carries some reason.
std::string firstLine(const char* text) {
  std::string s = text ? text : "";
  size_t end = s.find('\n');
  if (end != std::string::npos) s.resize(end);
  return s.empty() ? "nft reported a failure without a message" : s;
}

struct RuleDeleter {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// The rule takes the expression over, and nftnl_rule_free later frees both.
void addExpr(nftnl_rule* rule, nftnl_expr* expr) { nftnl_rule_add_expr(rule, expr); }

}  // namespace

// A failed allocation leaves ctx_ null, which execute() reports as an error and list() as empty
// text. Buffering keeps nft's messages off the process's stdout and stderr.
Runner::Runner() {
  ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx_) return;
  nft_ctx_buffer_output(ctx_);
  nft_ctx_buffer_error(ctx_);
}

Runner::~Runner() {
  if (ctx_) nft_ctx_free(ctx_);
}

bool Runner::execute(const std::string& script, std::string* error) {
  if (!ctx_) {
    if (error) *error = "no libnftables context";
    return false;
  }
  int rc = nft_run_cmd_from_buffer(ctx_, script.c_str());
  // Fetching a buffer empties it for the next command.
  const char* errors = nft_ctx_get_error_buffer(ctx_);
  nft_ctx_get_output_buffer(ctx_);
  if (rc == 0) return true;
  // `errors` points into memory the context owns, so the text is copied before another command can
  // reuse it.
  if (error) *error = firstLine(errors);
  return false;
}

bool Runner::run(const std::string& script, std::string* error) { return execute(script, error); }

bool Runner::check(const std::string& script, std::string* error) {
  if (!ctx_) return execute(script, error);
  // Dry run is a setting of the shared context. It has to be switched off again below, or later
  // run() calls would report success and change nothing.
  nft_ctx_set_dry_run(ctx_, true);
  bool ok = execute(script, error);
  nft_ctx_set_dry_run(ctx_, false);
  return ok;
}

// An empty result can mean either a failed command or one that printed nothing; the caller cannot
// tell them apart.
std::string Runner::list(const std::string& command) {
  if (!ctx_) return "";
  // Makes nft print times as plain seconds, which are simpler to parse than mixed units; the flag
  // is cleared afterwards for other commands.
  nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_NUMERIC_TIME);
  int rc = nft_run_cmd_from_buffer(ctx_, command.c_str());
  nft_ctx_output_set_flags(ctx_, 0);
  nft_ctx_get_error_buffer(ctx_);
  std::string out = nft_ctx_get_output_buffer(ctx_);
  return rc == 0 ? out : "";
}

// Builds the counterpart of `ct mark 0 queue flags bypass to first-last`. `error` must not be null
// here, unlike in execute(), and `last` must not be below `first`.
bool Runner::appendXtQueueRule(const std::string& table, const std::string& chain, uint16_t first,
                               uint16_t last, std::string* error) {
  std::unique_ptr<nftnl_rule, RuleDeleter> rule(nftnl_rule_alloc());
  if (!rule) {
    *error = "out of memory";
    return false;
  }
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, table.c_str());
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain.c_str());

  // Loads the connection mark into register 1; the comparison that follows ends the rule unless it
  // is 0, so the target is reached only for unmarked connections.
  nftnl_expr* ct = nftnl_expr_alloc("ct");
  nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_KEY, NFT_CT_MARK);
  nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  addExpr(rule.get(), ct);
  nftnl_expr* cmp = nftnl_expr_alloc("cmp");
  const uint32_t zero = 0;
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, &zero, sizeof zero);
  addExpr(rule.get(), cmp);

  // The kernel compares the info length with the target's size rounded up to 8 bytes. Without
  // the CPU fan-out flag the kernel spreads connections over the queues by address hash, so
  // both directions of a connection meet the same reader.
  const size_t infoSize = XT_ALIGN(sizeof(xt_NFQ_info_v3));
  // The expression takes the info block over and frees it.
  auto* info = static_cast<unsigned char*>(calloc(1, infoSize));
  if (!info) {
    *error = "out of memory";
    return false;
  }
  xt_NFQ_info_v3 nfq{};
  nfq.queuenum = first;
  // The kernel wants a start and a count: queues 4 to 7 become queuenum 4 and queues_total 4.
  nfq.queues_total = static_cast<uint16_t>(last - first + 1);
  nfq.flags = NFQ_FLAG_BYPASS;
  // The struct's three 16-bit fields take 6 bytes of the 8-byte block; calloc has already zeroed
  // the rest.
  std::memcpy(info, &nfq, sizeof nfq);
  nftnl_expr* target = nftnl_expr_alloc("target");
  nftnl_expr_set_str(target, NFTNL_EXPR_TG_NAME, "NFQUEUE");
  // Revision 3 tells the kernel to read the block as xt_NFQ_info_v3, so the number and the struct
  // must change together.
  nftnl_expr_set_u32(target, NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(target, NFTNL_EXPR_TG_INFO, info, static_cast<uint32_t>(infoSize));
  addExpr(rule.get(), target);

  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    *error = std::string("netlink socket: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 2);
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf.data(), buf.size());
  // nf_tables accepts rule changes only between a begin and an end message. Each message takes its
  // own number: with seq_ at 10, begin is 10, the rule 11 and the end 12.
  const uint32_t begin = seq_++;
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), begin);
  mnl_nlmsg_batch_next(batch);
  const uint32_t ruleSeq = seq_++;
  // NLM_F_APPEND puts the rule behind the chain's loopback and protocol returns, which must be
  // tried first. NLM_F_ACK requests a reply on success too; without it the receive below would
  // wait for nothing.
  nlmsghdr* nlh = nftnl_rule_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)),
                                             NFT_MSG_NEWRULE, NFPROTO_INET,
                                             NLM_F_APPEND | NLM_F_CREATE | NLM_F_ACK, ruleSeq);
  nftnl_rule_nlmsg_build_payload(nlh, rule.get());
  mnl_nlmsg_batch_next(batch);
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq_++);
  mnl_nlmsg_batch_next(batch);
  ssize_t sent =
      mnl_socket_sendto(nl.get(), mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
  mnl_nlmsg_batch_stop(batch);
  if (sent < 0) {
    *error = std::string("netlink send: ") + std::strerror(errno);
    return false;
  }
  // One acknowledgement (or error) for the rule; the batch markers are not acknowledged.
  const unsigned portid = mnl_socket_get_portid(nl.get());
  std::vector<char> reply(MNL_SOCKET_BUFFER_SIZE);
  ssize_t n = mnl_socket_recvfrom(nl.get(), reply.data(), reply.size());
  if (n < 0) {
    *error = std::string("netlink receive: ") + std::strerror(errno);
    return false;
  }
  // mnl_cb_run matches the reply against the rule's sequence number and port, and turns a kernel
  // error into -1 with errno set.
  if (mnl_cb_run(reply.data(), n, ruleSeq, portid, nullptr, nullptr) < 0) {
    *error = std::string("kernel refused the NFQUEUE rule: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tarnfw::nft
