// Where a viewer session's media may be sent. A viewer announces the endpoint it wants its
// stream on, and whatever it announces would otherwise receive several Mbit/s of datagrams, so
// a peer could aim the host's stream at a third party. An endpoint is taken only when it is a
// unicast IPv4 address with a port and the address is one this viewer is known by through
// something it cannot simply claim: the remote side of the session's selected ICE pair (the
// peer answered connectivity checks there), the address the signaling server saw it connect
// from, or the relay the session's media is bound to.
//
// Where the viewer is known to be says nothing about a port there: any port on the viewer's
// own address may be announced, and a stream sent to one nobody opened is megabytes lost (and
// a flood for whoever holds that port). The stream itself therefore goes only to an address
// and port that answered: the endpoint whose hole-punch answer came back on the media socket,
// the selected ICE pair's own remote port, or the relay (which checks its own end with a nonce
// echo before it moves it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvin::host {

struct KnownViewerAddresses {
    std::string iceRemote;   // "address:port" of the selected ICE pair's remote side, or empty
    std::string serverSeen;  // the viewer's address as the signaling server reported it, or empty
    std::string relay;       // the address of the relay the media is bound to, or empty
    std::string answered;    // "address:port" whose hole-punch answer reached the media socket, or empty
};

struct DestinationDecision {
    bool accepted = false;
    // Why, for the log: "ice-remote", "server-seen", "relay" when accepted; otherwise
    // "not-ipv4", "not-unicast", "no-port" or "unknown-to-session".
    const char* reason = "unknown-to-session";
};

// A dotted-quad IPv4 address (no other spelling: no leading zeros, no shorthand) in host byte
// order, or nullopt.
std::optional<uint32_t> parseDottedIpv4(const std::string& text);
// Neither "this network" (0/8), multicast (224/4) nor reserved or broadcast (240/4).
bool isUnicastIpv4(uint32_t address);
// The address part of "address:port" (the whole text when it has no colon).
std::string addressPart(const std::string& endpoint);

// The address is one the viewer is known by (any port).
DestinationDecision checkMediaDestination(const std::string& address, int port, const KnownViewerAddresses& known);
// The stream may go to address:port: the answered endpoint or the ICE pair's remote exactly
// ("answered", "ice-pair"), or the relay's address ("relay"). Otherwise refused, with
// "unanswered" for a known address whose port never answered, else as checkMediaDestination.
DestinationDecision checkStreamDestination(const std::string& address, int port, const KnownViewerAddresses& known);

}  // namespace quorvin::host
