// Fuzzes the client side of signaling: message texts handled as if the server had sent them,
// through the session pre-handling (room-created, room-joined, reconnected, session-expired,
// the terminal-error rule) into handlers that read members the way the program's own do.
// The input is a sequence of lines, one message each; no socket is opened.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_seeds.h"
#include "base/checked_json.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_messages.h"

namespace {

const char* const kSeeds[] = {
    "{\"type\":\"room-created\",\"sessionId\":\"S1\",\"code\":\"111222333\"}\n"
    "{\"type\":\"error\",\"sessionExpired\":true,\"reason\":\"x\"}\n{\"type\":\"reconnected\",\"role\":7}\n",
    "{\"type\":\"room-joined\",\"sessionId\":\"V1\"}\n{\"type\":\"offer\",\"sdp\":\"v=0\",\"port\":1e300}\n"
    "{\"type\":\"reconnecting\",\"attempt\":99}\n{\"type\":\"session-expired\"}\n",
    "{\"type\":\"ice-candidate\",\"candidate\":{\"candidate\":\"a=candidate:1 1 UDP 1 127.0.0.1 9 typ host\"}}\n"
    "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]\nnot json\n{\"type\":5}\n",
};

void readLikeAnOwner(const nlohmann::json& m) {
    namespace checked = quorvin::checked;
    (void)checked::text(m, "sdp");
    (void)checked::text(m, "requestId");
    (void)checked::numberOr<int>(m, "attempt", 0);
    (void)checked::numberOr<uint16_t>(m, "port", 0);
    (void)checked::flagOr(m, "sessionExpired", false);
    if (auto it = m.find("candidate"); it != m.end() && it->is_object()) (void)checked::text(*it, "candidate");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    SignalingClient client("ws://127.0.0.1:1");  // never connected
    // A scheduler that drops its tasks: nothing here may start a resumption timer.
    client.setDelayScheduler([](int64_t, std::function<void()>) {});
    for (const char* type : {"room-created", "room-joined", "reconnected", "session-expired", "error", "offer",
                             "answer", "ice-candidate", "peer-joined", "connection-request", "presence-result",
                             "open", "disconnected", "reconnecting", "reconnect-failed"})
        client.on(type, [](const nlohmann::json& m) { readLikeAnOwner(m); });

    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        client.receiveForTesting(input.substr(pos, end - pos));
        pos = end + 1;
    }
    // Whatever the server said, the identity the client keeps is plain text.
    (void)client.sessionId();
    (void)client.roomCode();
    (void)client.role();
    return 0;
}
