// The backend's two ways into nf_tables: nft command texts through one long-lived libnftables
// context, and the xt NFQUEUE target rule, which nft syntax cannot write, through libnftnl.
// Thread-compatible: the backend serialises every call.
#pragma once

#include <cstdint>
#include <string>

struct nft_ctx;

namespace tarnfw::nft {

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool ready() const { return ctx_ != nullptr; }
  // Runs `script` as one transaction. False with the first line of nft's error text in `error`.
  bool run(const std::string& script, std::string* error);
  // The same, checked by the kernel and never committed.
  bool check(const std::string& script, std::string* error);
  // The output of a list command ("list table inet qor_dudi"), times in seconds; "" when nft
  // refused it (no such table). Never nft's JSON form: in the service, Open vSwitch's json_*
  // functions take the place of the ones libnftables calls for it.
  std::string list(const std::string& command);

  // Appends "ct mark 0 <NFQUEUE queues first..last, bypass>" to an inet chain. False with a
  // text in `error` when the kernel refused it.
  bool appendXtQueueRule(const std::string& table, const std::string& chain, uint16_t first,
                         uint16_t last, std::string* error);

 private:
  bool execute(const std::string& script, std::string* error);

  nft_ctx* ctx_ = nullptr;
  uint32_t seq_ = 1;
};

}  // namespace tarnfw::nft
