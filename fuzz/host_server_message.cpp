// Fuzzes the host's handling of the signaling server's messages: a viewer's connection request
// with the allow-list screening of the address the server saw, the server's word on a waiting
// request, presence, errors, a viewer's end and the lost connection's resumption, the viewer's
// peer connection (joined, its answer and candidates), and the relay's allocation, the viewer's
// bind and the activation result. One controller serves the run, as one serves the host; each
// input starts with one connected session ("s1", transport epoch 3) and no waiting request, and
// its end puts the table back. The relay addresses the messages name are confined to loopback
// and the discard port, so nothing the fuzzer writes becomes traffic off this machine.
// Whatever arrives: a request whose address the allow-list does not take never waits for the
// host user.
//
// Input: a list of lines, each a selector byte and the rest; selector % 16 picks the handler
// (see kHandlers), 15 sets the allow-list to the rest of the line ("" turns it off).
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/checked_json.h"
#include "base/clock.h"
#include "fuzz/fuzz_seeds.h"
#include "host/host_controller.h"
#include "host/ip_allowlist.h"
#include "platform/dispatch.h"

using nlohmann::json;

// Reaches the controller's handlers of server messages and its session table.
class HostControllerFuzzPeer {
public:
    static quorvin::host::SessionTable& sessions(HostController& c) { return c.sessions; }
    static quorvin::host::SignalingHandlers& handlers(HostController& c) { return c.signalingHandlers; }
    static quorvin::host::SessionMediaRoute& route(HostController& c) { return c.mediaRoute; }
    static quorvin::host::SessionPeerWiring& peer(HostController& c) { return c.peerWiring; }
    static quorvin::host::SettingsSnapshot& settings(HostController& c) { return c.userSettings; }
    static void removeSession(HostController& c, const std::string& id) { c.teardown.removeSession(id); }
    // Caller holds sessions.mutex.
    static void createSession(HostController& c, const std::string& id) {
        c.approval.createSession(id, "Viewer " + id, "100000000");
    }
    static std::weak_ptr<quorvin::host::ControllerCore> weakCore(HostController& c) { return c.weakCore(); }
};

namespace {

using Peer = HostControllerFuzzPeer;
using Handler = void (*)(HostController&, const json&);

const Handler kHandlers[15] = {
    [](HostController& c, const json& m) { Peer::handlers(c).onConnectionRequest(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onPendingResolved(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onPendingCancelled(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onPresenceResult(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onError(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onPeerDisconnected(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onReconnecting(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onReconnected(m); },
    [](HostController& c, const json& m) { Peer::handlers(c).onRoomCreated(m); },
    [](HostController& c, const json& m) { Peer::route(c).onRelayAllocation(m); },
    [](HostController& c, const json& m) { Peer::route(c).onViewerBound(m); },
    [](HostController& c, const json& m) { Peer::route(c).onActivateResult(m); },
    [](HostController& c, const json& m) { Peer::peer(c).peerJoined(m); },
    [](HostController& c, const json& m) { Peer::peer(c).answer(m); },
    [](HostController& c, const json& m) { Peer::peer(c).iceCandidate(m); },
};

const char* const kSeeds[] = {
    // An allow-list, a request from inside it and one from outside, the server settling one.
    ("\x0f" "192.168.1.0/24, 10.0.0.7\n"
     "\x00{\"type\":\"connection-request\",\"requestId\":\"r1\",\"viewerName\":\"Ann\",\"viewerCode\":\"123456789\","
     "\"viewerIp\":\"192.168.1.44\",\"viewerAvatar\":\"AB\",\"ad\":{\"title\":\"t\",\"durationSec\":1e300}}\n"
     "\x00{\"type\":\"connection-request\",\"requestId\":\"r2\",\"viewerName\":\"Bob\",\"viewerIp\":\"192.168.2.1\"}\n"
     "\x00{\"type\":\"connection-request\",\"requestId\":\"r3\",\"viewerIp\":\"::ffff:10.0.0.7\"}\n"
     "\x01{\"type\":\"pending-resolved\",\"requestId\":\"r1\",\"approved\":true,\"permissions\":{\"input\":true}}\n"
     "\x02{\"type\":\"pending-cancelled\",\"requestId\":\"r3\"}\n"),
    // The relay: an allocation for the session, the viewer's bind, the activation.
    ("\x09{\"type\":\"relay-allocation\",\"targetViewerId\":\"s1\",\"ok\":true,\"allocationId\":\"77\",\"transportEpoch\":3,"
     "\"relayAddress\":\"127.0.0.1\",\"relayPort\":3478,\"hostTokenHex\":\"00112233445566778899aabbccddeeff\"}\n"
     "\x0a{\"type\":\"udp-relay-bound\",\"targetViewerId\":\"s1\",\"allocationId\":77,\"transportEpoch\":3}\n"
     "\x0b{\"type\":\"udp-relay-activate-result\",\"targetViewerId\":\"s1\",\"ok\":true,\"allocationId\":\"77\"}\n"
     "\x09{\"type\":\"relay-allocation\",\"targetViewerId\":\"s1\",\"ok\":true,\"allocationId\":\"18446744073709551616\","
     "\"transportEpoch\":4294967296,\"relayPort\":1e300}\n"),
    // The peer connection's answer and candidates, to the session and to nobody.
    ("\x0d{\"type\":\"answer\",\"fromViewerId\":\"s1\",\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\n\"}\n"
     "\x0e{\"type\":\"ice-candidate\",\"fromViewerId\":\"s9\",\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 192.0.2.1 9 typ "
     "host\",\"sdpMLineIndex\":0}}\n\x0e{\"type\":\"ice-candidate\",\"candidate\":7}\n"),
    // Presence, errors, a viewer's end, resumption.
    ("\x03{\"type\":\"presence-result\",\"presence\":{\"123456789\":true,\"987654321\":\"yes\"}}\n"
     "\x04{\"type\":\"error\",\"code\":\"room-taken\",\"message\":\"\\u001b[2J\"}\n"
     "\x05{\"type\":\"peer-disconnected\",\"peerId\":\"s1\"}\n\x06{\"type\":\"reconnecting\",\"attempt\":1e300}\n"
     "\x07{\"type\":\"reconnected\",\"roomCode\":\"123456789\"}\n\x08{\"type\":\"room-created\",\"roomCode\":[1]}\n"),
};

// The allow-list the settings hold, as the fuzzer set it; every change is a new file version.
struct AllowList {
    std::mutex mutex;
    std::string text;
    uint64_t version = 0;
};
AllowList& allowList() {
    static AllowList list;
    return list;
}

quorvin::platform::ManualClock& runClock() {
    static quorvin::platform::ManualClock clock;
    return clock;
}

HostController& controller() {
    static HostController host;
    return host;
}

// Relay addresses stay on this machine: anything but 127/8 dotted becomes 127.0.0.1, a usable
// port the discard port.
void confine(json& message) {
    if (!message.is_object()) return;
    if (auto it = message.find("relayAddress"); it != message.end() && it->is_string()) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, it->get_ref<const std::string&>().c_str(), &parsed) != 1 ||
            (ntohl(parsed.s_addr) >> 24) != 127)
            *it = "127.0.0.1";
    }
    if (auto it = message.find("relayPort"); it != message.end() && it->is_number()) {
        const double port = it->get<double>();
        if (port >= 1 && port <= 65535) *it = 9;
    }
}

void startInput(HostController& host) {
    auto& table = Peer::sessions(host);
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    Peer::createSession(host, "s1");
    table.byId.at("s1")->transportEpoch = 3;
}

void endInput(HostController& host) {
    const auto core = Peer::weakCore(host).lock();
    if (core) core->waitIdle();
    std::vector<std::string> ids;
    auto& table = Peer::sessions(host);
    {
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        for (const auto& [id, session] : table.byId) ids.push_back(id);
    }
    for (const auto& id : ids) Peer::removeSession(host, id);
    {
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        table.pendingViewers.clear();
        table.pendingPermissions.clear();
        table.lastApprovedRequestId.clear();
    }
    {
        std::lock_guard<std::mutex> lock(allowList().mutex);
        allowList().text.clear();
        ++allowList().version;
    }
    quorvin::platform::pumpMainQueue();
    runClock().advanceMs(60'000);
    if (core) core->waitIdle();
    quorvin::platform::pumpMainQueue();
}

// Whether the request the message names already waits (an earlier line of the input).
bool pending(HostController& host, const json& message) {
    if (!message.is_object()) return false;
    const auto id = message.find("requestId");
    if (id == message.end() || !id->is_string()) return false;
    auto& table = Peer::sessions(host);
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    return table.pendingViewers.count(id->get<std::string>()) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    // Whatever the host keeps goes to the scratch folder; its peer connections ask no STUN server.
    const std::string& scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-host-server");
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, (scratch + "/" + name).c_str(), 1);
    ::setenv("QUORVIN_STUN_SERVER", "127.0.0.1:9", 1);
    quorvin::platform::setClock(&runClock());
    quorvin::platform::after(0, [] {});
    quorvin::platform::globalQueue().async([] {});
    runClock().advanceMs(1);
    HostController& host = controller();
    Peer::settings(host).setSource(
        {[]() -> std::optional<quorvin::host::SettingsFileVersion> {
             std::lock_guard<std::mutex> lock(allowList().mutex);
             quorvin::host::SettingsFileVersion v;
             v.size = static_cast<int64_t>(allowList().version);
             return v;
         },
         [] {
             AppSettingsData data;
             std::lock_guard<std::mutex> lock(allowList().mutex);
             data.ipWhitelist = allowList().text;
             return data;
         }});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    HostController& host = controller();
    startInput(host);
    size_t pos = 0;
    int joins = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        if (end > pos) {
            const unsigned what = static_cast<uint8_t>(input[pos]) % 16;
            const std::string text = input.substr(pos + 1, end - pos - 1);
            if (what == 15) {
                std::lock_guard<std::mutex> lock(allowList().mutex);
                allowList().text = text;
                ++allowList().version;
            } else if (what != 12 || ++joins <= 1) {  // a peer connection per input is plenty
                json message = quorvin::checked::parseBounded(text);
                if (!message.is_discarded()) {
                    confine(message);
                    const bool wasPending = what == 0 && pending(host, message);
                    try {
                        kHandlers[what](host, message);
                    } catch (const std::exception&) {
                        // As the signaling client's handler thread drops a message of the wrong shape.
                    }
                    if (what == 0 && message.is_object()) {
                        // Screened out means never shown: no waiting request under its id.
                        std::string list;
                        {
                            std::lock_guard<std::mutex> lock(allowList().mutex);
                            list = allowList().text;
                        }
                        const auto id = message.find("requestId");
                        const auto ip = message.find("viewerIp");
                        if (!list.empty() && id != message.end() && id->is_string()) {
                            const std::string address = ip != message.end() && ip->is_string() ? ip->get<std::string>() : "";
                            auto& table = Peer::sessions(host);
                            std::lock_guard<std::recursive_mutex> lock(table.mutex);
                            if (!wasPending && table.pendingViewers.count(id->get<std::string>()) &&
                                (address.empty() || !quorvin::ipWhitelistAllows(list, address)))
                                __builtin_trap();
                        }
                    }
                }
            }
        }
        pos = end + 1;
    }
    endInput(host);
    return 0;
}
