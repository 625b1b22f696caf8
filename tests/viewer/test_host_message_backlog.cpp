// The waiting host messages at their own seam (viewer/host_message_backlog.h): a table of
// arrivals and what is handed out of them, in which order; the bound on the other messages,
// which never refuses state; and the media endpoint's gate on a clock of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "viewer/host_message_backlog.h"

using nlohmann::json;
using quorvin::viewer::HostMessageBacklog;

namespace {

using Texts = std::vector<std::string>;
using Arrival = HostMessageBacklog::Arrival;

// "type" or "type=value": the message {"type", "v": value}.
json message(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return {{"type", text}};
    return {{"type", text.substr(0, eq)}, {"v", text.substr(eq + 1)}};
}

std::string text(const json& m) {
    const std::string type = m.value("type", "");
    return m.contains("v") ? type + "=" + m.value("v", "") : type;
}

// Everything that may go at `nowMs`, in the order it goes.
Texts drain(HostMessageBacklog& b, int64_t nowMs) {
    Texts out;
    while (auto m = b.pop(nowMs)) out.push_back(text(*m));
    return out;
}

}  // namespace

TEST(HostMessageBacklog, HandsOutASubsequenceOfTheArrivalsWithOnlyTheNewestStateOfEachType) {
    struct Case {
        const char* what;
        Texts arrivals;
        Texts handed;
    };
    const std::vector<Case> cases = {
        {"other types keep their order, repeats included",
         {"rtt-ping=1", "pipeline-reset", "rtt-ping=2", "rtt-ping=2"},
         {"rtt-ping=1", "pipeline-reset", "rtt-ping=2", "rtt-ping=2"}},
        {"a newer state takes the waiting one's place at the back",
         {"input-control=off", "rtt-ping=1", "input-control=on"},
         {"rtt-ping=1", "input-control=on"}},
        {"state types replace only their own type",
         {"input-control=off", "file-transfer-permission=off", "profile-info=1", "file-transfer-permission=on",
          "profile-info=2", "input-control=on"},
         {"file-transfer-permission=on", "profile-info=2", "input-control=on"}},
        // The screen size is written by "screen-info" and "use-encoded-video" alike: the last
        // writer in arrival order must stay the last one handled.
        {"a field two types write ends as the last arrival left it",
         {"screen-info=a", "use-encoded-video=b", "screen-info=c"},
         {"use-encoded-video=b", "screen-info=c"}},
        {"types that are not state are never merged",
         {"display-list=1", "multimonitor-active", "display-list=2", "host-capabilities=1", "host-capabilities=2"},
         {"display-list=1", "multimonitor-active", "display-list=2", "host-capabilities=1", "host-capabilities=2"}},
        {"the newest clipboard text alone is written",
         {"clipboard-sync=1", "clipboard-sync=2", "view-paused=1", "clipboard-sync=3"},
         {"view-paused=1", "clipboard-sync=3"}},
    };
    for (const auto& c : cases) {
        HostMessageBacklog b(HostMessageBacklog::hostPolicy());
        uint64_t replaced = 0;
        for (const auto& a : c.arrivals) replaced += b.push(message(a)) == Arrival::Replaced;
        EXPECT_EQ(drain(b, 0), c.handed) << c.what;
        EXPECT_EQ(b.replaced(), replaced) << c.what;
        EXPECT_EQ(replaced, c.arrivals.size() - c.handed.size()) << c.what;
        EXPECT_EQ(b.size(), 0u) << c.what;
        EXPECT_EQ(b.bytes(), 0u) << c.what;
    }

    // What was handed out already is not replaced: the next state message is handled too.
    HostMessageBacklog b(HostMessageBacklog::hostPolicy());
    b.push(message("input-control=off"));
    EXPECT_EQ(drain(b, 0), Texts{"input-control=off"});
    EXPECT_EQ(b.push(message("input-control=on")), Arrival::Queued);
    EXPECT_EQ(drain(b, 0), Texts{"input-control=on"});
}

TEST(HostMessageBacklog, RefusesOtherMessagesBeyondItsBoundAndNeverState) {
    auto policy = HostMessageBacklog::hostPolicy();
    policy.capacity = 3;
    HostMessageBacklog b(policy);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(b.push(message("rtt-ping=" + std::to_string(i))), i < 3 ? Arrival::Queued : Arrival::Refused) << i;
    }
    // Full of other messages, state still gets in, and replaces as ever.
    EXPECT_EQ(b.push(message("input-control=off")), Arrival::Queued);
    EXPECT_EQ(b.push(message("input-control=on")), Arrival::Replaced);
    EXPECT_EQ(b.push(message("udp-host-stats")), Arrival::Refused);
    EXPECT_EQ(b.refused(), 3u);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(drain(b, 0), (Texts{"rtt-ping=0", "rtt-ping=1", "rtt-ping=2", "input-control=on"}));
    EXPECT_EQ(b.push(message("rtt-ping=5")), Arrival::Queued) << "room again once handed out";

    // The bytes bound: a message as big as the rest of the room is refused, a small one is not.
    policy.capacity = 100;
    policy.maxBytes = 4096;
    HostMessageBacklog bytes(policy);
    const json big = {{"type", "audio-devices"}, {"devices", std::string(8192, 'x')}};
    EXPECT_GT(HostMessageBacklog::estimateBytes(big), 8192u);
    EXPECT_EQ(bytes.push(big), Arrival::Refused);
    EXPECT_EQ(bytes.push(message("rtt-ping")), Arrival::Queued);
    EXPECT_LE(bytes.bytes(), policy.maxBytes);
    // A state message counts in the bytes but is never refused for them.
    EXPECT_EQ(bytes.push({{"type", "clipboard-sync"}, {"content", std::string(8192, 'y')}}), Arrival::Queued);
    EXPECT_EQ(bytes.refused(), 1u);
}

TEST(HostMessageBacklog, TheMediaEndpointGoesOncePerGateAndItsNewestRequestWaitsForIt) {
    HostMessageBacklog b(HostMessageBacklog::hostPolicy());
    b.push(message("udp-endpoint=1"));
    EXPECT_EQ(drain(b, 1000), Texts{"udp-endpoint=1"}) << "the first request goes at once";
    EXPECT_FALSE(b.nextGateMs()) << "nothing waits behind the gate";

    b.push(message("udp-endpoint=2"));
    b.push(message("rtt-ping=1"));
    b.push(message("udp-endpoint=3"));
    b.push(message("rtt-ping=2"));
    // The messages behind the closed gate go on; the newest request waits.
    EXPECT_EQ(drain(b, 1100), (Texts{"rtt-ping=1", "rtt-ping=2"}));
    EXPECT_FALSE(b.ready(1249));
    ASSERT_TRUE(b.nextGateMs());
    EXPECT_EQ(*b.nextGateMs(), 1250);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(b.ready(1250));
    EXPECT_EQ(drain(b, 1250), Texts{"udp-endpoint=3"}) << "the gate opened: the newest request goes";
    EXPECT_EQ(b.replaced(), 1u);

    // One request per gate however many come: a request every millisecond for two seconds.
    int handed = 0;
    std::string last;
    for (int64_t now = 1251; now <= 3260; ++now) {
        b.push(message("udp-endpoint=" + std::to_string(now)));
        for (const auto& t : drain(b, now)) {
            ++handed;
            last = t;
        }
    }
    EXPECT_EQ(handed, 8) << "a gate of 250 ms over 2010 ms";
    EXPECT_EQ(last, "udp-endpoint=3250");
    EXPECT_EQ(drain(b, 3500), Texts{"udp-endpoint=3260"}) << "the last request is kept for the next gate";

    // A new connection starts with the gate open.
    b.push(message("udp-endpoint=a"));
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    b.push(message("udp-endpoint=b"));
    EXPECT_EQ(drain(b, 3501), Texts{"udp-endpoint=b"});
    // 2010 requests in the loop, of which nine found none waiting.
    EXPECT_EQ(b.replaced(), 1u + 2001u) << "the counts outlive the connection";
}
