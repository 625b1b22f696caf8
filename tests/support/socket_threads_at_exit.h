// Signaling sockets run their I/O on detached threads that end on their own shortly after the
// socket closes. A test program that starts them waits for those threads before it exits, so
// LeakSanitizer's exit check never finds one half-way through freeing its I/O state.
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

#include "signaling/websocket.h"

namespace quorvin::test {

class SocketThreadsAtExit : public testing::Environment {
public:
    void TearDown() override {
        if (!quorvin::net::WebSocket::waitForAllClosed(30000))
            std::fprintf(stderr, "[Test] %d signaling socket threads still running at exit\n",
                         quorvin::net::WebSocket::liveCount());
    }
};

}  // namespace quorvin::test
