// The waiting host messages and their bounds (viewer/host_message_backlog.h).
#include "viewer/host_message_backlog.h"

#include <algorithm>
#include <utility>

#include "base/checked_json.h"

namespace quorvin::viewer {

namespace {

// What one parsed JSON node costs beyond its text, roughly (the value, its container's slot).
constexpr size_t kNodeBytes = 48;
// The media endpoint's set-up binds a socket, asks STUN, punches and answers the host: a few
// times a second is as often as a route can usefully change.
constexpr int64_t kUdpEndpointSpacingMs = 250;

}  // namespace

HostMessageBacklog::Policy HostMessageBacklog::hostPolicy() {
    Policy p;
    // Each of these sets state that the next message of its type sets again whole; none of
    // them is asked for by another message that could then find it missing.
    p.newestWins = {"input-control",  "file-transfer-permission", "host-local-input-override",
                    "profile-info",   "screen-info",              "resolution-state",
                    "view-paused",    "clipboard-sync",           "udp-endpoint"};
    p.spacedMs = {{"udp-endpoint", kUdpEndpointSpacingMs}};
    return p;
}

HostMessageBacklog::HostMessageBacklog(Policy policy) : policy_(std::move(policy)) {}

size_t HostMessageBacklog::estimateBytes(const json& message) {
    size_t total = 0;
    std::vector<const json*> pending{&message};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        total += kNodeBytes;
        if (node->is_string()) {
            total += node->get_ref<const std::string&>().size();
        } else if (node->is_object()) {
            for (auto it = node->begin(); it != node->end(); ++it) {
                total += it.key().size();
                pending.push_back(&it.value());
            }
        } else if (node->is_array()) {
            for (const auto& item : *node) pending.push_back(&item);
        } else if (node->is_binary()) {
            total += node->get_binary().size();
        }
    }
    return total;
}

HostMessageBacklog::Arrival HostMessageBacklog::push(json message) {
    std::string type = checked::textOr(message, "type", "");
    const bool state = std::find(policy_.newestWins.begin(), policy_.newestWins.end(), type) != policy_.newestWins.end();
    const size_t bytes = estimateBytes(message);
    if (!state) {
        if (others_ >= policy_.capacity || otherBytes_ + bytes > policy_.maxBytes) {
            ++refused_;
            return Arrival::Refused;
        }
        entries_.push_back({std::move(message), {}, bytes});
        ++others_;
        otherBytes_ += bytes;
        return Arrival::Queued;
    }
    Arrival arrival = Arrival::Queued;
    if (const auto waiting = waitingState_.find(type); waiting != waitingState_.end()) {
        stateBytes_ -= waiting->second->bytes;
        entries_.erase(waiting->second);
        waitingState_.erase(waiting);
        ++replaced_;
        arrival = Arrival::Replaced;
    }
    entries_.push_back({std::move(message), type, bytes});
    stateBytes_ += bytes;
    waitingState_[std::move(type)] = std::prev(entries_.end());
    return arrival;
}

bool HostMessageBacklog::gateOpen(const std::string& stateType, int64_t nowMs) const {
    const auto gate = gateOpensMs_.find(stateType);
    return gate == gateOpensMs_.end() || nowMs >= gate->second;
}

HostMessageBacklog::Entries::const_iterator HostMessageBacklog::firstReady(int64_t nowMs) const {
    // Only a spaced type's message is ever passed over, and at most one waits per type.
    auto it = entries_.begin();
    while (it != entries_.end() && !it->stateType.empty() && !gateOpen(it->stateType, nowMs)) ++it;
    return it;
}

bool HostMessageBacklog::ready(int64_t nowMs) const { return firstReady(nowMs) != entries_.end(); }

std::optional<nlohmann::json> HostMessageBacklog::pop(int64_t nowMs) {
    const auto found = firstReady(nowMs);
    if (found == entries_.end()) return std::nullopt;
    // The list's own iterator, from the const one, to take the entry out.
    const auto it = entries_.erase(found, found);
    json message = std::move(it->message);
    if (it->stateType.empty()) {
        --others_;
        otherBytes_ -= it->bytes;
    } else {
        stateBytes_ -= it->bytes;
        waitingState_.erase(it->stateType);
        if (const auto spacing = policy_.spacedMs.find(it->stateType); spacing != policy_.spacedMs.end()) {
            gateOpensMs_[it->stateType] = nowMs + spacing->second;
        }
    }
    entries_.erase(it);
    return message;
}

std::optional<int64_t> HostMessageBacklog::nextGateMs() const {
    std::optional<int64_t> earliest;
    for (const auto& [type, waiting] : waitingState_) {
        const auto gate = gateOpensMs_.find(type);
        if (gate == gateOpensMs_.end()) continue;
        if (!earliest || gate->second < *earliest) earliest = gate->second;
    }
    return earliest;
}

void HostMessageBacklog::clear() {
    entries_.clear();
    waitingState_.clear();
    gateOpensMs_.clear();
    others_ = 0;
    otherBytes_ = 0;
    stateBytes_ = 0;
}

}  // namespace quorvin::viewer
