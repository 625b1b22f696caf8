// The viewer's input senders (viewer/viewer_input.h) at their own seam: which of the six events
// go out for each state of the gates (input channel, host heard, host's permission), that a
// release still goes while the host is silent, that an event whose numbers are not finite never
// goes, that the tap takes the events in place of the channel, and that the channel is written
// under the owner's session lock.
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "viewer/viewer_input.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::viewer::ViewerInput;

namespace {

class InputSeam : public ::testing::Test {
protected:
    ViewerInput::Hooks hooks() {
        ViewerInput::Hooks h;
        h.inputChannelOpen = [this] { return open; };
        h.hostSilent = [this] { return silent; };
        h.inputUsable = [this] { return usable; };
        h.send = [this](const json& e) {
            // The owner's session lock is held: another thread cannot take it.
            bool free = false;
            std::thread probe([&] {
                free = session.try_lock();
                if (free) session.unlock();
            });
            probe.join();
            sent.push_back((free ? "unlocked:" : "") + e.value("type", std::string("?")));
        };
        return h;
    }
    // The types sent by one of each event, presses first, then releases.
    std::vector<std::string> sendAll() {
        sent.clear();
        input.sendMouseMove(0.5, 0.5, 100, 100, -1);
        input.sendMouseDown(0, 0.5, 0.5, -1);
        input.sendMouseWheel(0, 1, 0.5, 0.5, -1);
        input.sendKeyDown(65, "KeyA", "a", false, false, false, false, -1);
        input.sendMouseUp(0, 0.5, 0.5, -1);
        input.sendKeyUp(65, "KeyA", "a", false, false, false, false, -1);
        return sent;
    }

    bool open = true;
    bool silent = false;
    bool usable = true;
    std::vector<std::string> sent;
    std::recursive_mutex session;
    ViewerInput input{hooks(), session};
};

using Types = std::vector<std::string>;

}  // namespace

TEST_F(InputSeam, TheGatesDecideWhichEventsGoOut) {
    const Types all = {"mousemove", "mousedown", "scroll", "keydown", "mouseup", "keyup"};
    struct Case {
        bool open, silent, usable;
        Types sent;
    };
    const std::vector<Case> cases = {
        {true, false, true, all},
        {false, false, true, {}},
        // A silent host gets no new presses or moves, but every release.
        {true, true, true, {"mouseup", "keyup"}},
        {true, false, false, {}},
        {true, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "open=" << c.open << " silent=" << c.silent << " usable=" << c.usable);
        open = c.open;
        silent = c.silent;
        usable = c.usable;
        EXPECT_EQ(sendAll(), c.sent);
    }
}

TEST_F(InputSeam, NonFiniteEventsNeverGoAndTheTapTakesThePlaceOfTheChannel) {
    input.sendMouseMove(std::nan(""), 0.5, 100, 100, -1);
    input.sendMouseDown(0, INFINITY, 0.5, -1);
    EXPECT_TRUE(sent.empty());

    std::vector<json> tapped;
    input.setTap([&](const json& e) { tapped.push_back(e); });
    input.sendKeyDown(65, "KeyA", "a", false, false, false, false, 1);
    EXPECT_TRUE(sent.empty()) << "the tap, not the channel";
    ASSERT_EQ(tapped.size(), 1u);
    EXPECT_EQ(tapped[0].value("type", ""), "keydown");
    open = false;
    input.sendKeyUp(65, "KeyA", "a", false, false, false, false, 1);
    EXPECT_EQ(tapped.size(), 1u) << "the gates apply to the tap too";

    input.setTap(nullptr);
    open = true;
    input.sendKeyUp(65, "KeyA", "a", false, false, false, false, 1);
    EXPECT_EQ(sent, Types{"keyup"}) << "written while the session lock is held";
}
