/*
 * Lifts the soft open-file limit to the hard one and hands any failure back as an errno in the
 * result.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace quorvin {

DescriptorLimit raiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        result.error = errno;
        return result;
    }
    // Both start at the old limit, so `now` stays right when nothing is raised.
    result.before = result.now = static_cast<uint64_t>(lim.rlim_cur);
    if (lim.rlim_cur >= lim.rlim_max) return result;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        result.error = errno;
        return result;
    }
    result.now = static_cast<uint64_t>(lim.rlim_cur);
    return result;
}

}  // namespace quorvin
