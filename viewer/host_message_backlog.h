// What waits of the host's control messages between their arrival and their handling, and the
// rules that keep a host's flood from growing it: the messages are handed out in arrival order,
// with three exceptions, each counted.
//
// - State that a later message replaces (a permission, the profile, the clipboard text, the
//   media endpoint): a message of such a type takes the place of the one of its type still
//   waiting, which is dropped, and waits at the back as the newest. What is handed out stays a
//   subsequence of what arrived, in order, so every field ends as the last message that wrote
//   it left it, and such state is never refused: at most one message per type waits.
// - Every other message waits only while fewer than `capacity` of them and their estimated
//   bytes fit `maxBytes`; beyond that it is refused.
// - A spaced type (the media endpoint, whose handling rebuilds the media socket) is handed out
//   at most once per its interval; the newest request of it waits for the gate and goes as soon
//   as the gate opens, while the messages behind it go on.
//
// Not thread-safe: HostMessageQueue guards it with its own mutex. Time is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::viewer {

class HostMessageBacklog {
public:
    using json = nlohmann::json;

    struct Policy {
        // Messages of the other types that may wait, and their estimated bytes.
        size_t capacity = 4096;
        size_t maxBytes = 16u << 20;
        // Types whose later message replaces the earlier one.
        std::vector<std::string> newestWins;
        // Newest-wins types handed out at most once per interval (milliseconds).
        std::map<std::string, int64_t> spacedMs;
    };
    // The policy of the viewer's host messages.
    static Policy hostPolicy();

    enum class Arrival { Queued, Replaced, Refused };

    explicit HostMessageBacklog(Policy policy);

    Arrival push(json message);
    // The oldest message that may go at `nowMs`, taken out; none when nothing waits or only a
    // spaced message whose gate is still closed.
    std::optional<json> pop(int64_t nowMs);
    // Whether pop(nowMs) would hand something out.
    bool ready(int64_t nowMs) const;
    // When the earliest gate a waiting message stands behind opens (perhaps already); none when
    // no message waits behind a gate.
    std::optional<int64_t> nextGateMs() const;
    // Forgets what waits and the gates (a new connection starts afresh); the counts stay.
    void clear();

    size_t size() const { return entries_.size(); }
    // Whether a message of the newest-wins `type` waits.
    bool waitingOfType(const std::string& type) const { return waitingState_.count(type) != 0; }
    size_t bytes() const { return otherBytes_ + stateBytes_; }
    // Refused beyond the bound, and replaced by a newer message of their type.
    uint64_t refused() const { return refused_; }
    uint64_t replaced() const { return replaced_; }

    // A cheap estimate of what a parsed message holds in memory, bounded by its node count.
    static size_t estimateBytes(const json& message);

private:
    struct Entry {
        json message;
        std::string stateType;  // empty for the other types
        size_t bytes = 0;
    };
    using Entries = std::list<Entry>;

    // A spaced type's gate is open at `nowMs`.
    bool gateOpen(const std::string& stateType, int64_t nowMs) const;
    Entries::const_iterator firstReady(int64_t nowMs) const;

    const Policy policy_;
    Entries entries_;
    std::map<std::string, Entries::iterator> waitingState_;
    // Per spaced type, when it may next be handed out.
    std::map<std::string, int64_t> gateOpensMs_;
    size_t others_ = 0;
    size_t otherBytes_ = 0;
    size_t stateBytes_ = 0;
    uint64_t refused_ = 0;
    uint64_t replaced_ = 0;
};

}  // namespace quorvin::viewer
