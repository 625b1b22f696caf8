// A stand-in viewer's side of the host's hole punch: the media key the host announced in its
// "udp-endpoint", and the sealed answer to a punch challenge, as the real viewer writes them.
// Tests whose fake viewer must be reachable answer through this, never with bytes of their own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "transport/media_seal.h"

namespace quorvin::test {

// The key of a host's "udp-endpoint" message; nullopt when it carries none.
inline std::optional<MediaKey> mediaKeyOf(const nlohmann::json& udpEndpoint) {
    const auto key = udpEndpoint.find("mediaKey");
    const auto epoch = udpEndpoint.find("transportEpoch");
    if (key == udpEndpoint.end() || !key->is_string() || epoch == udpEndpoint.end() || !epoch->is_number_unsigned()) {
        return std::nullopt;
    }
    return parseMediaKeyText(key->get<std::string>(), epoch->get<uint32_t>());
}

inline bool isPunchChallenge(std::span<const uint8_t> datagram) { return parsePunchChallenge(datagram).has_value(); }

// Answers challenges under one key, from one thread.
class PunchAnswerer {
public:
    explicit PunchAnswerer(const MediaKey& key) : sealer_(key, SealDirection::ViewerToHost, SealStream::PunchAnswer) {}

    // The sealed answer when `datagram` is a challenge.
    std::optional<std::array<uint8_t, kPunchAnswerBytes>> answer(std::span<const uint8_t> datagram) {
        const auto challenge = parsePunchChallenge(datagram);
        if (!challenge) return std::nullopt;
        return sealPunchAnswer(sealer_, *challenge);
    }
    // Sends the answer to `datagram` from `fd` to `to`; false when it was no challenge.
    bool answerOn(int fd, std::span<const uint8_t> datagram, const sockaddr_in& to) {
        const auto a = answer(datagram);
        if (!a) return false;
        return ::sendto(fd, a->data(), a->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(a->size());
    }

private:
    MediaSealer sealer_;
};

}  // namespace quorvin::test
