// An Xlib connection whose server went away must still let its owner go: a program that lost its
// display (a finished test server, a closed remote desktop) must not hang while it tears down.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/linux/x11_errors.h"
#include "support/private_xserver.h"

using quorvin::platform::linux_backend::XlibConnection;
using quorvin::test::PrivateXServer;

namespace {

// Destroys `conn` on a thread of its own; whether that finished within a bound generous for a
// loaded machine (a hang is what is being looked for, not a speed).
bool closesWithoutHanging(std::unique_ptr<XlibConnection> conn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([conn = std::move(conn), done]() mutable {
        conn.reset();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace

TEST(XlibConnectionClose, ALiveServerIsClosedAndAGoneOneIsLetGoWithoutAWait) {
    struct Case {
        const char* what;
        bool serverGoes;
        bool usedAfter;  // a request after the server went marks the connection broken first
    };
    const Case cases[] = {
        {"server still there", false, false},
        {"server gone, not yet noticed", true, false},
        {"server gone and the connection failed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = std::make_unique<PrivateXServer>();
        if (!server->ok()) GTEST_SKIP() << "no private Xvfb: " << server->startError();
        std::string error;
        auto conn = XlibConnection::open(server->name(), &error);
        ASSERT_TRUE(conn) << error;
        XSync(conn->get(), False);
        if (c.serverGoes) server.reset();
        if (c.usedAfter) {
            XSync(conn->get(), False);
            EXPECT_TRUE(conn->broken());
        }
        EXPECT_TRUE(closesWithoutHanging(std::move(conn)));
    }
}
