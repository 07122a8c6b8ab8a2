// Names the calling thread, so that top -H, perf and a debugger tell the service's threads
// apart. The kernel keeps 15 characters.
#pragma once

#include <pthread.h>

#include <cstdio>

namespace distdpi {

inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

inline void nameThisThread(const char* prefix, int index) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", prefix, index);
  pthread_setname_np(pthread_self(), name);
}

}  // namespace distdpi
