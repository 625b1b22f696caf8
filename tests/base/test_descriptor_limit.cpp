// The open-file limit raised at start: the soft limit ends at the hard one, and a second call
// finds nothing left to raise.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "base/descriptor_limit.h"

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneOnce) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Start below the hard limit, as a desktop session's 1024 is.
    if (lim.rlim_max > 256) {
        rlimit lower = lim;
        lower.rlim_cur = 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    const quorvin::DescriptorLimit first = quorvin::raiseDescriptorLimit();
    ASSERT_EQ(first.error, 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
    EXPECT_EQ(first.now, static_cast<uint64_t>(lim.rlim_max));
    const quorvin::DescriptorLimit second = quorvin::raiseDescriptorLimit();
    EXPECT_EQ(second.before, second.now);
    EXPECT_EQ(second.now, first.now);
}
