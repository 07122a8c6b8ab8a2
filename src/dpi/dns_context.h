// The DPI workers' helpers around the per-flow DNS state of distdpi/dns_context.h.
#pragma once

#include <string>

#include "distdpi/dns_context.h"

namespace distdpi {

// A name from the network as it may appear in a log line: bytes outside printable ASCII, and
// the backslash, written as \xNN.
std::string printableName(const std::string& name);

}  // namespace distdpi
