// Fuzzes the signaling server's message handling: the parser and the hub's rules behind it.
// The input is a sequence of lines; each line's first byte picks one of four connections (or,
// for a few values, a disconnect or a sweep), the rest is the message text. A host room is
// set up first so that deeper paths (joins, approvals, routing, resumption) are reachable.
//
// Started with an empty corpus folder, the target first writes a few seeds into it: a join
// with a password attempt, an approval and relay, and a candidate nested far past the bound.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "server/message_parser.h"
#include "server/server_log.h"
#include "server/signaling_hub.h"

namespace {

std::string line(char conn, const std::string& text) { return std::string(1, conn) + text + "\n"; }

std::vector<std::pair<std::string, std::string>> seeds() {
    const std::string join = R"({"type":"join-room","code":"@CODE","viewerName":"V","skipApproval":false,"viewerAvatar":"QQ=="})";
    std::string deep = std::string(200, '[') + std::string(200, ']');
    return {
        {"seed-password", line(1, join) + line(1, R"({"type":"password-attempt","passwordHash":"x"})") +
                              line(1, R"({"type":"password-attempt","passwordHash":"pw"})")},
        {"seed-relay", line(1, join) + line(1, R"({"type":"password-attempt","passwordHash":"pw"})") +
                           line(1, R"({"type":"join-room","code":"@CODE","skipApproval":true})") +
                           line(0, R"({"type":"ice-candidate","candidate":{"candidate":"c"}})") +
                           line(1, R"({"type":"ice-candidate","candidate":{"candidate":"c"}})")},
        {"seed-deep", line(1, join) + line(1, R"({"type":"ice-candidate","candidate":)" + deep + "}")},
        {"seed-drop", line(1, join) + line(static_cast<char>(0xF1), "") + line(static_cast<char>(0xE0), "")},
    };
}

bool isEmptyDir(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_nlink <= 2 && std::ifstream(path + "/seed-password").fail();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Millions of refused messages would each write a log line.
    quorvin::server::serverLogEnabled() = false;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        if (arg.empty() || arg[0] == '-' || !isEmptyDir(arg)) continue;
        for (const auto& [name, text] : seeds()) std::ofstream(arg + "/" + name, std::ios::binary) << text;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    quorvin::server::parseClientMessage(input);

    quorvin::server::HubOptions options;
    options.sessionTtlMs = 1000;
    std::string lastCode;
    quorvin::server::SignalingHub hub(
        options,
        [&](quorvin::server::ConnId, const std::string& text) {
            // Everything the hub sends must parse back as an object with a type.
            auto p = quorvin::server::parseClientMessage(text, SIZE_MAX);
            if (!p.ok) __builtin_trap();
            if (p.type == "device-registered") lastCode = p.body.value("code", "");
        },
        [](quorvin::server::ConnId) {});
    int64_t now = 1'000'000;
    for (quorvin::server::ConnId c = 1; c <= 4; ++c) hub.onConnect(c, "10.0.0." + std::to_string(c));
    hub.onMessage(1, R"({"type":"register-device","deviceId":"fuzz-host"})", now);
    hub.onMessage(1, R"({"type":"create-room","code":")" + lastCode + R"(","passwordHash":"pw"})", now);

    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        if (end > pos) {
            const uint8_t selector = static_cast<uint8_t>(input[pos]);
            const quorvin::server::ConnId conn = 1 + selector % 4;
            std::string text = input.substr(pos + 1, end - pos - 1);
            // Tokens let the fuzzer name the live room without guessing nine digits.
            for (size_t at; (at = text.find("@CODE")) != std::string::npos;) text.replace(at, 5, lastCode);
            if (selector >= 0xF0) {
                hub.onDisconnect(conn, now);
                hub.onConnect(conn, "10.0.0.9");
            } else if (selector >= 0xE0) {
                now += 700;
                hub.sweep(now);
            } else {
                hub.onMessage(conn, text, now);
            }
            now += 10;
        }
        pos = end + 1;
    }
    return 0;
}
