/*
 * Collects the pipeline components' counters and thread states, and passes debug switches and
 * configuration requests on. Both statistics passes hold componentsMutex_ while they visit the
 * components, then add the process-wide counters; collectStats writes the shared table,
 * snapshotCounters one of its own. testThreads fills the status table in two rounds.
 */
#include "control/dudi_stats.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "common/logging.h"
#include "config/cfg_msg_dispatcher.h"
#include "config/config_file.h"
#include "config/trie_regex_interface.h"

namespace distdpi {

DUDIStats::DUDIStats(std::chrono::milliseconds probePause) : probePause_(probePause) {}

void DUDIStats::addComponent(DUDIStatsInterface* component) {
  std::lock_guard<std::mutex> lock(componentsMutex_);
  // Stored without ownership: a component must be removed before it is destroyed, or the next pass
  // calls through a dangling pointer.
  components_.push_back(component);
}

void DUDIStats::removeComponent(DUDIStatsInterface* component) {
  std::lock_guard<std::mutex> lock(componentsMutex_);
  // Drops each entry equal to the pointer; an unknown pointer changes nothing.
  components_.erase(std::remove(components_.begin(), components_.end(), component),
                    components_.end());
}

void DUDIStats::run() { DUDI_INFO("Starting dudi stats server"); }

void DUDIStats::shutdownSocket() {
  if (socket_ != -1) shutdown(socket_, SHUT_RDWR);
}

namespace {

// Process-wide faults that no pipeline component owns.
void addProcessCounters(CounterTable& counters) {
  counters["log_messages_dropped"] = qor::droppedLogMessages();
  counters["fqdn_regex_failures"] = TrieRegexInterface::matchFailures();
  counters["config_objects_invalid"] = CfgMsgDispatcher::invalidObjects();
}

}  // namespace

void DUDIStats::collectStats() {
  std::lock_guard<std::mutex> lock(componentsMutex_);
  for (DUDIStatsInterface* c : components_) c->getStats(counters_);
  addProcessCounters(counters_);
}

CounterTable DUDIStats::snapshotCounters() {
  CounterTable counters;
  std::lock_guard<std::mutex> lock(componentsMutex_);
  for (DUDIStatsInterface* c : components_) c->getStats(counters);
  addProcessCounters(counters);
  return counters;
}

// Probes first and reads the answers in a second round, so a component has at least its own pause
// to respond. With the default 2 s pause, five components take about 10 s.
void DUDIStats::testThreads() {
  for (DUDIStatsInterface* c : components_) {
    c->probeThreads();
    std::this_thread::sleep_for(probePause_);
  }
  for (DUDIStatsInterface* c : components_) c->getThreadStatus(statuses_);
}

void DUDIStats::debugEnable() {
  _dudiLogLevel.store(qor::LOG_LEVEL_DEBUG);
  qor::Logger::logLevel.store(qor::LOG_LEVEL_DEBUG);
  for (DUDIStatsInterface* c : components_) c->debugEnable();
}

void DUDIStats::debugDisable() {
  // Goes to INFO whatever the level was before debugEnable.
  _dudiLogLevel.store(qor::LOG_LEVEL_INFO);
  qor::Logger::logLevel.store(qor::LOG_LEVEL_INFO);
  for (DUDIStatsInterface* c : components_) c->debugDisable();
}

// The leading :: reaches the free function; a plain dumpConfig would find this member and recurse
// without end.
bool DUDIStats::dumpConfig(const std::string& path) { return ::distdpi::dumpConfig(path); }

bool DUDIStats::loadConfig(const std::string& path) { return ::distdpi::loadConfig(path); }

UuidSet DUDIStats::matchFqdn(const std::string& fqdn) { return ::distdpi::matchFqdn(fqdn); }

}  // namespace distdpi
