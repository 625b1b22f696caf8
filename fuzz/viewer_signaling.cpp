// Fuzzes the viewer's handling of the server's messages (the room join, the approval wait, the
// password exchange, the approval with its permissions, the host's identity, the end notices,
// the resumption after a lost connection) and what it passes on: the host's offer and candidates
// and the relay's offer, which goes on to the relay binding's reader as the controller passes it.
// Each line of the input is one message text, handed to the signaling client as if the server had
// sent it; the client never reaches a server (its address is a loopback port where nothing
// listens) and the relay binding never sends. Every input gets a signaling part of its own.
// Whatever arrives, a session the server ends is ended with a reason.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/checked_json.h"
#include "fuzz/fuzz_relay_offer.h"
#include "fuzz/fuzz_seeds.h"
#include "viewer/lifeline.h"
#include "viewer/relay_binding.h"
#include "viewer/viewer_signaling.h"

using nlohmann::json;

namespace {

const char* const kSeeds[] = {
    ("{\"type\":\"room-joined\",\"roomCode\":\"123456789\",\"hostName\":\"Desk\",\"hostAvatar\":\"AB\"}\n"
     "{\"type\":\"waiting-approval\",\"position\":1e300}\n"
     "{\"type\":\"password-required\",\"attemptsLeft\":3,\"salt\":\"00ff\"}\n"
     "{\"type\":\"password-rejected\",\"attemptsLeft\":-1,\"lockedForMs\":9.3e18}\n"
     "{\"type\":\"connection-approved\",\"sessionId\":\"s\",\"permissions\":{\"input\":true,\"fileTransfer\":\"yes\"},"
     "\"hostName\":\"Desk\"}\n"
     "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\",\"from\":\"host\"}\n"
     "{\"type\":\"ice-candidate\",\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 192.0.2.1 9 typ host\",\"sdpMLineIndex\":0}}\n"
     "{\"type\":\"udp-relay-offer\",\"allocationId\":\"77\",\"transportEpoch\":3,\"relayAddress\":\"127.0.0.9\","
     "\"relayPort\":3478,\"viewerTokenHex\":\"000102030405060708090a0b0c0d0e0f\"}\n"),
    ("{\"type\":\"reconnecting\",\"attempt\":2,\"delayMs\":1e300}\n{\"type\":\"reconnected\",\"roomCode\":7}\n"
     "{\"type\":\"reconnect-failed\",\"reason\":\"session-expired\"}\n{\"type\":\"session-expired\"}\n"),
    ("{\"type\":\"error\",\"code\":\"room-not-found\",\"message\":\"\\u0000\"}\n"
     "{\"type\":\"connection-rejected\",\"reason\":[1]}\n{\"type\":\"peer-disconnected\",\"peerId\":\"host\"}\n"
     "{\"type\":\"error\",\"code\":\"rate-limited\",\"retryAfterMs\":-5}\n"),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    // Whatever the viewer keeps (saved passwords, known hosts) goes to the scratch folder.
    const std::string& scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-viewer-signaling");
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, (scratch + "/" + name).c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto alive = std::make_shared<quorvin::viewer::Lifeline>();

    quorvin::viewer::RelayBinding::Hooks relayHooks;
    relayHooks.ready = [] { return false; };
    relayHooks.stopping = [] { return true; };
    relayHooks.send = [](const uint8_t*, size_t length, const sockaddr_in&) { return static_cast<ssize_t>(length); };
    relayHooks.bound = [](const json&) {};
    quorvin::viewer::RelayBinding relay(std::move(relayHooks));

    int ended = 0;
    quorvin::viewer::ViewerSignaling::Hooks hooks;
    hooks.peerConnectionUp = [&input] { return input.size() % 2 == 1; };
    hooks.sessionEnded = [&ended](const char* reason) {
        if (reason == nullptr || reason[0] == '\0') __builtin_trap();
        ++ended;
    };
    hooks.status = [](const std::string& text) { (void)text.size(); };
    hooks.error = [](const std::string& text) { (void)text.size(); };
    hooks.hostIdentity = [](const std::string& name, const std::string& avatar) { (void)(name.size() + avatar.size()); };
    hooks.passwordPromptSlot = [] { return std::function<void()>([] {}); };
    hooks.passwordFailedSlot = [] { return std::function<void()>(); };
    hooks.offer = [](const json& m) { (void)quorvin::checked::textOr(m, "sdp", ""); };
    hooks.iceCandidate = [](const json& m) { (void)m.dump(-1, ' ', false, json::error_handler_t::replace); };
    hooks.relayOffer = [&relay](const json& m) {
        json offer = m;
        quorvin::fuzz::confineRelayOffer(offer);
        relay.onOffer(offer);
    };
    {
        quorvin::viewer::ViewerSignaling signaling(std::move(hooks), alive);
        signaling.setIdentity({"123456789", "Vera", "AV", "111222333"});
        if (size % 3 == 0) signaling.setSavedPasswordHash("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
        signaling.start("ws://127.0.0.1:1", "", 0);
        size_t pos = 0;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            if (end == std::string::npos) end = input.size();
            (void)signaling.receiveForTesting(input.substr(pos, end - pos));
            pos = end + 1;
        }
        signaling.stop();
        // As the controller does: the lifeline ends before the part goes, so a re-join thread
        // still on its way finds it ended rather than the part gone.
        alive->end();
    }
    return 0;
}
