// What the viewer-side fuzz targets do to a relay offer before the code under test sees it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::fuzz {

// A relay address the offer may name without a name lookup: dotted IPv4 as it is, anything else
// (a name, junk) the loopback address, so the fuzzer never asks the resolver.
inline void confineRelayOffer(nlohmann::json& offer) {
    if (!offer.is_object()) return;
    const auto it = offer.find("relayAddress");
    if (it == offer.end() || !it->is_string()) return;
    in_addr parsed{};
    if (::inet_pton(AF_INET, it->get_ref<const std::string&>().c_str(), &parsed) != 1) *it = "127.0.0.1";
}

}  // namespace quorvin::fuzz
