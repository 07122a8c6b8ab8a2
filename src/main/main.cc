#include <cstdlib>
#include <memory>
#include <thread>

#include "lifecycle/dist_dpi.h"
#include "packet/filter_connector.h"

// The command line has no effect. The service object is not destroyed: its component threads
// are never joined, and exit() ends them with the process.
int main(int, char**) {
  auto connector = std::make_shared<distdpi::FilterConnectorImpl>();
  distdpi::DistDpi dudi(connector);
  std::thread supervisor(&distdpi::DistDpi::run, &dudi);
  supervisor.join();
  exit(0);
}
