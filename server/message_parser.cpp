// Parsing and typed reading of the messages clients send to the signaling server.
#include "server/message_parser.h"

#include "base/checked_json.h"

namespace quorvin::server {

ParsedMessage parseClientMessage(const std::string& text, size_t maxBytes) {
    ParsedMessage p;
    if (text.size() > maxBytes) {
        p.errorMessage = "Message too large";
        p.errorReason = "message-too-large";
        return p;
    }
    // No exceptions for malformed input: a failed parse gives a discarded value. Nesting is
    // bounded before any tree is built: the hub copies members it relays, and a deep document
    // would overflow the stack of that recursive copy (or of its destructor).
    json body = checked::parseBounded(text);
    if (body.is_discarded() || !body.is_object()) {
        p.errorMessage = "Malformed message";
        p.errorReason = "invalid-message";
        return p;
    }
    auto it = body.find("type");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        p.errorMessage = "Message without a type";
        p.errorReason = "invalid-message";
        return p;
    }
    p.type = it->get<std::string>();
    if (p.type.size() > 64) {
        p.errorMessage = "Unknown message type";
        p.errorReason = "unknown-type";
        return p;
    }
    p.body = std::move(body);
    p.ok = true;
    return p;
}

std::string textField(const json& body, const char* key, const std::string& def, size_t maxLen) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return def;
    if (!it->is_string()) throw BadField{key};
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > maxLen) throw BadField{key};
    return s;
}

std::string requiredText(const json& body, const char* key, size_t maxLen) {
    std::string s = textField(body, key, {}, maxLen);
    if (s.empty()) throw BadField{key};
    return s;
}

bool boolField(const json& body, const char* key, bool def) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return def;
    if (!it->is_boolean()) throw BadField{key};
    return it->get<bool>();
}

}  // namespace quorvin::server
