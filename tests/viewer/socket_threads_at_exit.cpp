// This test program waits for its signaling sockets' threads before it exits.
#include "support/socket_threads_at_exit.h"

namespace {
const testing::Environment* const kSocketThreads =
    testing::AddGlobalTestEnvironment(new quorvin::test::SocketThreadsAtExit);
}  // namespace
