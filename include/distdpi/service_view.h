// What the control socket sees of the running service: its statistics object and the DPI
// library's versions, nothing else. The service object implements the view; the control
// socket's commands read it on the socket's thread.
#pragma once

#include <memory>
#include <string>

#include "distdpi/dudi_stats_interface.h"
#include "distdpi/uuid.h"

namespace distdpi {

// The statistics object as the control socket drives it (DUDIStats). Control socket thread
// only.
class DUDIStatsControl {
 public:
  virtual ~DUDIStatsControl() = default;
  // Asks every registered component for its counters.
  virtual void collectStats() = 0;
  virtual const CounterTable& counters() const = 0;
  // Probes every registered component, then asks each for its thread statuses.
  virtual void testThreads() = 0;
  virtual const StatusTable& threadStatuses() const = 0;
  virtual void debugEnable() = 0;
  virtual void debugDisable() = 0;
  virtual bool dumpConfig(const std::string& path) = 0;
  virtual bool loadConfig(const std::string& path) = 0;
  virtual UuidSet matchFqdn(const std::string& fqdn) = 0;
};

// The DPI library's names as "get/version" reports them (DPIEngine). Any thread.
class DPIVersionInterface {
 public:
  virtual ~DPIVersionInterface() = default;
  virtual std::string getVendorName() const = 0;
  // Empty while the library is not set up.
  virtual std::string getEngineVersion() = 0;
  virtual std::string getBundleVersion() = 0;
};

class ServiceView {
 public:
  virtual ~ServiceView() = default;
  // Null before the service created them.
  virtual std::shared_ptr<DUDIStatsControl> statsControl() const = 0;
  virtual std::shared_ptr<DPIVersionInterface> dpiVersions() const = 0;
};

}  // namespace distdpi
