// Builders of the client-to-server signaling messages and the rules the client applies to the
// server's session messages.
#include "signaling/signaling_messages.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvin::signaling {

namespace {
// An empty value leaves the member out of the object altogether, so the receiver sees a missing
// member and not an empty text. The builders use this for their optional members.
void putIfNonEmpty(json& m, const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
}

// A missing member reads as empty text. A member that is not a string makes get() throw
// json::type_error, which classifyServerError lets through to its caller.
std::string textMember(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return {};
    return it->get<std::string>();
}
}  // namespace

std::string serializeMessage(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

json buildRegisterDevice(const std::string& deviceId, const std::string& deviceName) {
    json m = {{"type", "register-device"}, {"deviceId", deviceId}, {"platform", "macos"}};
    std::string name = deviceName;
    if (name.empty()) {
        std::string host;
        // When the host name cannot be read either, name stays empty and the message goes out
        // without "deviceName".
        if (readHostName(host)) name = trimLocalSuffix(host);
    }
    putIfNonEmpty(m, "deviceName", name);
    return m;
}

json buildCreateRoom(const std::string& code, const std::string& passwordHash, const std::string& language,
                     const std::string& hostName, const std::string& hostAvatar) {
    json m = {{"type", "create-room"}};
    putIfNonEmpty(m, "code", code);
    putIfNonEmpty(m, "passwordHash", passwordHash);
    putIfNonEmpty(m, "language", language);
    putIfNonEmpty(m, "hostName", hostName);
    putIfNonEmpty(m, "hostAvatar", hostAvatar);
    return m;
}

json buildJoinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                   const std::string& requestId, const std::string& viewerAvatar, const std::string& viewerCode) {
    // These members are sent even when empty or false; the three added below appear only when they
    // have a value.
    json m = {{"type", "join-room"},
              {"code", code},
              {"viewerName", viewerName},
              {"skipApproval", skipApproval},
              {"platform", "macos"}};
    putIfNonEmpty(m, "requestId", requestId);
    putIfNonEmpty(m, "viewerAvatar", viewerAvatar);
    putIfNonEmpty(m, "viewerCode", viewerCode);
    return m;
}

json buildQueryPresence(const std::vector<std::string>& codes) {
    // Starting from json::array() makes an empty list of codes go out as [] and not as null.
    json list = json::array();
    for (const auto& c : codes) list.push_back(c);
    return {{"type", "query-presence"}, {"codes", std::move(list)}};
}

json buildApproveConnection(const std::string& requestId) {
    return {{"type", "approve-connection"}, {"requestId", requestId}};
}

json buildRejectConnection(const std::string& requestId) {
    return {{"type", "reject-connection"}, {"requestId", requestId}};
}

json buildPasswordAttempt(const std::string& passwordHash) {
    return {{"type", "password-attempt"}, {"passwordHash", passwordHash}};
}

json buildUpdatePassword(const std::string& passwordHash) {
    json m = {{"type", "update-password"}};
    // Unlike create-room, which omits an empty hash, this message states it as an explicit null,
    // so the member is present either way.
    m["passwordHash"] = passwordHash.empty() ? json(nullptr) : json(passwordHash);
    return m;
}

json buildUpdateLanguage(const std::string& language) {
    return {{"type", "update-language"}, {"language", language}};
}

json buildUpdateHostInfo(const std::string& hostName, const std::string& hostAvatar) {
    // Both members are sent even when empty, while create-room leaves empty ones out.
    return {{"type", "update-host-info"}, {"hostName", hostName}, {"hostAvatar", hostAvatar}};
}

json buildOffer(const std::string& sdp, const std::string& targetViewerId) {
    json m = {{"type", "offer"}, {"sdp", sdp}};
    putIfNonEmpty(m, "targetViewerId", targetViewerId);
    return m;
}

json buildAnswer(const std::string& sdp) { return {{"type", "answer"}, {"sdp", sdp}}; }

json buildIceCandidate(const json& candidate, const std::string& targetViewerId) {
    json m = {{"type", "ice-candidate"}};
    // The candidate is stored as the JSON value it already is, so its own structure reaches the
    // wire unchanged.
    m["candidate"] = candidate;
    putIfNonEmpty(m, "targetViewerId", targetViewerId);
    return m;
}

json buildLeaveRoom(const std::string& sessionId) {
    return {{"type", "leave-room"}, {"sessionId", sessionId}, {"reason", "client-disconnect"}};
}

json buildReconnect(const std::string& sessionId) { return {{"type", "reconnect"}, {"sessionId", sessionId}}; }

std::string trimLocalSuffix(const std::string& hostName) {
    static const std::string kSuffix = ".local";
    // The strict comparison keeps a bare ".local" from becoming an empty name. For "studio.local",
    // 12 characters against 6, the last 6 match and "studio" remains. One suffix is removed, so
    // "a.local.local" gives "a.local".
    if (hostName.size() > kSuffix.size() &&
        hostName.compare(hostName.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        return hostName.substr(0, hostName.size() - kSuffix.size());
    }
    return hostName;
}

bool readHostName(std::string& out) {
    char buf[256] = {};
    // The last byte of the zeroed buffer is withheld from the call, so buf ends in a zero even if
    // a long name is cut without a terminator. On failure out keeps its old value.
    if (gethostname(buf, sizeof(buf) - 1) != 0) return false;
    out = buf;
    return true;
}

bool isRelayControlType(const std::string& type) {
    static const char* const kAllowed[] = {"relay-allocate",    "udp-relay-activate", "viewer-transport-route",
                                           "disconnect-viewer", "udp-relay-bound",    "udp-relay-release"};
    // The std::string operand makes this a comparison of contents, not of pointers; the whole type
    // must match, case included.
    return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* t) { return type == t; });
}

int64_t reconnectDelayMs(int attempt) {
    if (attempt < 1) attempt = 1;
    // Leaving early also keeps the shift count small: a large attempt number would otherwise shift
    // past the width of int64_t, which is undefined.
    if (attempt > 6) return 30000;  // 1000 << 5 already exceeds the cap
    // Attempt 1 waits 1000 ms and attempt 5 waits 1000 << 4 = 16000 ms; attempt 6 would give 32000
    // and is cut to 30000.
    return std::min<int64_t>(int64_t{1000} << (attempt - 1), 30000);
}

ErrorVerdict classifyServerError(const json& message, bool inReconnect) {
    ErrorVerdict v;
    const std::string text = textMember(message, "message");
    auto reasonIt = message.find("reason");
    // A "reason" that is present wins even when it is empty, which is why find() is used here and
    // not textMember, whose result cannot tell the two apart.
    v.reason = reasonIt != message.end() ? reasonIt->get<std::string>() : text;
    bool sessionExpired = false;
    if (auto it = message.find("sessionExpired"); it != message.end()) sessionExpired = it->get<bool>();
    static const char* const kTerminalWhileResuming[] = {"session-not-found", "session-expired", "room-not-found",
                                                         "room-closed", "auth-rejected"};
    const bool terminalReason = std::any_of(std::begin(kTerminalWhileResuming), std::end(kTerminalWhileResuming),
                                            [&](const char* r) { return v.reason == r; });
    // "room-closed" is terminal while a session is being resumed but not outside of that;
    // sessionExpired is terminal in both cases. As v.reason may come from "message", a listed word
    // there counts too.
    v.terminal = sessionExpired || (inReconnect && terminalReason);
    // This is filled in for non-terminal errors as well, so callers must look at terminal and not
    // at whether a reason is set.
    v.failedReason = v.reason.empty() ? "terminal-error" : v.reason;
    return v;
}

std::string resumptionRefusalReason(const json& message, const std::string& type) {
    // Order matters: "reason" before "message", and a member that is present but empty still ends
    // the search. The type decides only when both are missing.
    if (auto it = message.find("reason"); it != message.end()) return it->get<std::string>();
    if (auto it = message.find("message"); it != message.end()) return it->get<std::string>();
    return type == "session-expired" ? "session-expired" : "reconnect-error";
}

std::string serializableText(const std::string& text) {
    // The strict dump() serves purely as a UTF-8 check and its output is dropped. Valid text
    // returns as it came, without a round trip.
    try {
        (void)json(text).dump();
        return text;
    } catch (const json::exception&) {
        // Writing with replacement and parsing the result back yields the text a receiver would
        // decode, with the JSON escapes undone again.
        return json::parse(serializeMessage(json(text))).get<std::string>();
    }
}

std::optional<uint64_t> readAllocationId(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find("allocationId");
    if (it == message.end()) return std::nullopt;
    std::optional<uint64_t> id;
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        // std::from_chars does not skip blanks itself, so they are stepped over first. The cast to
        // unsigned char matters because isspace is undefined for negative values.
        size_t start = 0;
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value, 10);
        // " 42abc" gives 42. "-5" and "abc" fail with no digits read, and a number beyond 64 bits
        // fails as out of range; in those cases id stays empty.
        if (ec == std::errc{} && end != text.data() + start) id = value;
    } else if (it->is_number_unsigned()) {
        id = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() > 0) {
        // This branch takes positive numbers held in the signed JSON type; the parser itself
        // stores non-negative integers as unsigned. Fractions match no branch.
        id = static_cast<uint64_t>(it->get<int64_t>());
    }
    // Zero is turned away here for text and numbers alike, so a returned id is at least 1.
    if (!id || *id == 0) return std::nullopt;
    return id;
}

}  // namespace quorvin::signaling
