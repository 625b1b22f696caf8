// The client's half of the signaling protocol as pure functions: the objects the builders send,
// their wire text, the relay pass-through filter, and the resumption rules (delay schedule,
// terminal errors). SignalingClient sends what these build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::signaling {

using json = nlohmann::json;

// Compact text with members in ascending byte order of their names (the JSON object type keeps
// them sorted). Bytes that are not valid UTF-8 become U+FFFD instead of failing the send.
std::string serializeMessage(const json& message);
// `text` as serializeMessage writes it: unchanged when it is valid UTF-8, otherwise with every
// byte that is not replaced by U+FFFD. What a peer receives of a text, known before sending.
std::string serializableText(const std::string& text);
// The server's relay allocation id: an unsigned number, or decimal text whose leading digits
// count (leading blanks skipped, trailing text ignored). Missing, zero, negative, fractional,
// digit-less or beyond 64 bits: nullopt. Never throws.
std::optional<uint64_t> readAllocationId(const json& message);

json buildRegisterDevice(const std::string& deviceId, const std::string& deviceName);
json buildCreateRoom(const std::string& code, const std::string& passwordHash, const std::string& language,
                     const std::string& hostName, const std::string& hostAvatar);
json buildJoinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                   const std::string& requestId, const std::string& viewerAvatar, const std::string& viewerCode);
json buildQueryPresence(const std::vector<std::string>& codes);
json buildApproveConnection(const std::string& requestId);
json buildRejectConnection(const std::string& requestId);
json buildPasswordAttempt(const std::string& passwordHash);
json buildUpdatePassword(const std::string& passwordHash);
json buildUpdateLanguage(const std::string& language);
json buildUpdateHostInfo(const std::string& hostName, const std::string& hostAvatar);
json buildOffer(const std::string& sdp, const std::string& targetViewerId);
json buildAnswer(const std::string& sdp);
json buildIceCandidate(const json& candidate, const std::string& targetViewerId);
json buildLeaveRoom(const std::string& sessionId);
json buildReconnect(const std::string& sessionId);

// The name "register-device" announces when the caller gives none: the computer's host name
// without a trailing ".local" (a name that is exactly ".local" stays as it is).
std::string trimLocalSuffix(const std::string& hostName);
// The host name of this computer, or false when the system call fails.
bool readHostName(std::string& out);

// Relay and transport messages other components build and the client forwards unchanged.
bool isRelayControlType(const std::string& type);

// Resumption: at most this many attempts, before attempt n (from 1) a wait of
// min(1000 * 2^(n-1), 30000) ms — 181 s in all, long enough to ride out a server restart. An
// owner whose session goes on without the server has the client try on past the limit.
constexpr int kMaxReconnectAttempts = 10;
int64_t reconnectDelayMs(int attempt);

// Whether a server "error" ends the session (read from the message's "message", "reason" and
// "sessionExpired" members) and the reason handed to "reconnect-failed".
struct ErrorVerdict {
    bool terminal = false;
    std::string reason;        // "reason", else "message"; may be empty
    std::string failedReason;  // for "reconnect-failed": reason, or "terminal-error" when empty
};
// Throws json::type_error when a member has the wrong JSON type.
ErrorVerdict classifyServerError(const json& message, bool inReconnect);

// The reason a resumption attempt gives up with when the server answers "error" or
// "session-expired" on the socket under trial. Throws json::type_error on wrong member types.
std::string resumptionRefusalReason(const json& message, const std::string& type);

}  // namespace quorvin::signaling
