// Revalidation of a filter's domain-to-profile map, asked for by the firewall through a
// pseudo-packet whose flags carry the revalidation bit. Runs on a packet consumer thread; the
// caller hands the request packet back afterwards, whatever the outcome.
#pragma once

#include "distdpi/packet_entry.h"

namespace distdpi {

void revalidateDomains(const PacketEntry& entry);

}  // namespace distdpi
