// Fuzzes the bounded backlog of the host's control messages: each line is either a message
// text (parsed as the data-channel layer parses it) that arrives, or "@N" (the clock moves on N
// milliseconds and everything due is handed out). Whatever arrives, the backlog stays within
// its bound, hands out what it took once, in arrival order but for a spaced type passed over at
// its closed gate, and a spaced type at most once per its interval.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "viewer/host_message_backlog.h"

namespace {

const char* const kSeeds[] = {
    ("{\"type\":\"input-control\",\"granted\":false}\n{\"type\":\"rtt-ping\",\"seq\":1}\n"
     "{\"type\":\"input-control\",\"granted\":true}\n@0\n"),
    ("{\"type\":\"udp-endpoint\",\"port\":1}\n@0\n{\"type\":\"udp-endpoint\",\"port\":2}\n"
     "{\"type\":\"udp-host-stats\"}\n{\"type\":\"udp-endpoint\",\"port\":3}\n@100\n@150\n"),
    ("{\"type\":\"audio-devices\",\"devices\":[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]}\n"
     "{\"type\":\"clipboard-sync\",\"content\":\"x\"}\n[1,2]\n\"text\"\n{\"type\":7}\n@1\n"),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quorvin::viewer::HostMessageBacklog;
    auto policy = HostMessageBacklog::hostPolicy();
    // Small, so the bound is met.
    policy.capacity = 8;
    policy.maxBytes = 2048;
    HostMessageBacklog backlog(policy);
    const std::string input(reinterpret_cast<const char*>(data), size);
    int64_t now = 0;
    int64_t arrived = 0;
    int64_t lastInOrder = -1;
    std::set<int64_t> handed;
    std::map<std::string, int64_t> spacedAt;
    const auto drain = [&] {
        while (auto m = backlog.pop(now)) {
            // Each message carries its arrival number.
            const int64_t seq = quorvin::checked::numberOr<int64_t>(*m, "#arrival", -1);
            if (seq < 0 || seq >= arrived || !handed.insert(seq).second) std::abort();
            const std::string type = quorvin::checked::textOr(*m, "type", "");
            if (const auto spacing = policy.spacedMs.find(type); spacing != policy.spacedMs.end()) {
                const auto last = spacedAt.find(type);
                if (last != spacedAt.end() && now - last->second < spacing->second) std::abort();
                spacedAt[type] = now;
                continue;
            }
            if (seq <= lastInOrder) std::abort();
            lastInOrder = seq;
        }
    };
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line[0] == '@') {
            now += std::strtoll(line.c_str() + 1, nullptr, 10) & 0xFFFF;
            drain();
            continue;
        }
        nlohmann::json message = quorvin::checked::parseBounded(line);
        if (message.is_discarded()) continue;
        if (!message.is_object()) message = nlohmann::json{{"value", std::move(message)}};
        message["#arrival"] = arrived++;
        backlog.push(std::move(message));
        if (backlog.size() > policy.capacity + policy.newestWins.size()) std::abort();
    }
    drain();
    return 0;
}
