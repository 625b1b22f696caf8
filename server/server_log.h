// The signaling server logs to standard error, one line per event.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace quorvin::server {

__attribute__((format(printf, 1, 2))) inline void serverLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::fprintf(stderr, "[quorvin-server] %s\n", line);
}

}  // namespace quorvin::server
