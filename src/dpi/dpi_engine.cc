#include "dpi/dpi_engine.h"

#include <string>
#include <utility>

#include "dpi/dns_context.h"

namespace distdpi {
namespace {

std::atomic<DPIEngine*> processEngine{nullptr};

constexpr int kFirstPool = 1;
constexpr int kLastPool = 5;

}  // namespace

DPIEngine::DPIEngine(std::shared_ptr<FlowTable> flowTable, int queueCount,
                     std::shared_ptr<DUDIStats> stats)
    : queues_(std::make_shared<DPIQueueSet>(queueCount)),
      queuePackets_(new std::atomic<uint64_t>[queueCount > 0 ? queueCount : 0]),
      queueCount_(queueCount > 0 ? queueCount : 0),
      flowTable_(std::move(flowTable)),
      heartbeat_(queueCount_),
      stats_(std::move(stats)) {
  for (int i = 0; i < queueCount_; ++i) queuePackets_[i].store(0);
  processEngine.store(this);
  if (stats_) stats_->addComponent(this);
}

DPIEngine::~DPIEngine() {
  if (stats_) stats_->removeComponent(this);
  DPIEngine* self = this;
  processEngine.compare_exchange_strong(self, nullptr);
}

DPIEngine* DPIEngine::instance() { return processEngine.load(); }

void DPIEngine::getStats(CounterTable& counters) {
  counters["dpi_engine_L7_classify_failed"] = classifyFailed_.load();
  counters["dpi_engine_backing_buf_failed"] = backingBufFailed_.load();
  counters["dpi_engine_backing_buf_pending"] = backingBufPending_.load();
  for (int i = 0; i < queueCount_; ++i) {
    counters["dpi_engine_queue[" + std::to_string(i) + "]"] =
        queuePackets_[i].load(std::memory_order_relaxed);
  }
  uint64_t memSize = 0;
  uint64_t memTotalSize = 0;
  uint64_t poolSize = 0;
  uint64_t flowTableCount = 0;
  if (engine_ != nullptr) {
    memSize = qmdpi_engine_malloc_get_size(engine_);
    memTotalSize = qmdpi_engine_malloc_get_total_size(engine_);
    for (int pool = kFirstPool; pool <= kLastPool; ++pool) {
      poolSize += qmdpi_engine_pool_get_used(engine_, pool);
    }
    flowTableCount = qmdpi_engine_flow_table_allocated_get_count(engine_);
  }
  counters["dpi_engine_mem_size"] = memSize;
  counters["dpi_engine_mem_tot_size"] = memTotalSize;
  counters["dpi_engine_pool_size"] = poolSize;
  counters["dpi_flows_reused"] = flowsReused_.load();
  counters["dpi_engine_flow_tbl_cnt"] = flowTableCount;
  for (int i = 0; i < queues_->count(); ++i) queues_->queue(i).push(DPIQueueEntry::wakeEntry());
  counters["dpi_dns_txn_duplicated"] = DNSContext::txnDuplicated.load();
  counters["dpi_dns_txn_missing"] = DNSContext::txnMissing.load();
  counters["dpi_dns_txn_timeouts"] = dnsTxnTimeouts_.load();
  counters["dpi_dns_ioctl_errors"] = dnsIoctlErrors_.load();
}

void DPIEngine::getThreadStatus(StatusTable& statuses) {
  for (int i = 0; i < queueCount_; ++i) {
    statuses["dpi_engine_thread_status_" + std::to_string(i)] = heartbeat_.report(i);
  }
}

}  // namespace distdpi
