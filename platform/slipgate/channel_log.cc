/*
 * Formats a message on the caller's stack, cut at 511 characters, then loads the callback once, so
 * the pointer tested is the pointer called.
 */
#include "slipgate/channel_log.h"

#include <cstdarg>
#include <cstdio>

namespace slipgate {

void ChannelLog::operator()(int type, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (SlgLogCallback callback = callback_.load()) {
    callback(type, text);
  } else {
    std::fprintf(stderr, "slipgate: %s\n", text);
  }
}

}  // namespace slipgate
