// First look at a text the signaling server received: size, JSON object, text "type". The
// typed member readers that the handlers use refuse members of the wrong JSON type.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::server {

using json = nlohmann::json;

// Larger than any real message (an avatar travels as ~700 KB of Base64) and small enough that
// one client cannot make the server parse megabytes per frame.
constexpr size_t kMaxClientMessageBytes = 1u << 20;

struct ParsedMessage {
    bool ok = false;
    std::string type;
    json body;
    // When !ok: the "error" to answer with.
    std::string errorMessage;
    std::string errorReason;
};

ParsedMessage parseClientMessage(const std::string& text, size_t maxBytes = kMaxClientMessageBytes);

// Thrown by the readers below when a member is missing (required ones) or has the wrong type.
struct BadField {
    std::string key;
};

// Text member; `def` when absent. Rejects other types and texts longer than `maxLen`.
std::string textField(const json& body, const char* key, const std::string& def = {}, size_t maxLen = 1u << 20);
// Required non-empty text member.
std::string requiredText(const json& body, const char* key, size_t maxLen = 1u << 20);
bool boolField(const json& body, const char* key, bool def = false);

}  // namespace quorvin::server
