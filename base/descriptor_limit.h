// The process's own open-file limit raised to what the system allows it, once at start: every
// connection, listing, download and upload holds descriptors, and the usual soft limit (1024)
// is far below what the program's own bounds allow at once.
#pragma once

#include <cstdint>

namespace quorvin {

struct DescriptorLimit {
    uint64_t before = 0;
    uint64_t now = 0;
    // 0, or the errno of a failed getrlimit/setrlimit.
    int error = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one; says what it was and what it is now.
DescriptorLimit raiseDescriptorLimit();

}  // namespace quorvin
