#include "packet/domain_revalidation.h"

namespace distdpi {

void revalidateDomains(const PacketEntry& /*entry*/) {}

}  // namespace distdpi
