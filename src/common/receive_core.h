// The receive thread is the packet path's critical path: with cores to spare it gets one of its
// own and the other packet-path threads keep off it. With few cores every thread may use all of
// them, as the scheduler sees fit.
#pragma once

namespace distdpi {

// Cores the process may use before the receive thread claims one; from this many on it does.
inline constexpr int kReceiveCoreFrom = 4;

// On the receive thread: runs on one usable core alone (which one follows from the process id).
// False when cores are too few.
bool claimReceiveCore();
// On another packet-path thread: runs on every usable core but that one.
void keepOffReceiveCore();

}  // namespace distdpi
