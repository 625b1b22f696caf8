// Sponsored content of a connection request: where its picture and its usage events go on the
// application's server, the event's body, which click addresses may be opened, and how long
// the Accept button waits. The network work itself runs on the global queue through the
// platform's HTTP client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvin {

// Sponsored content as a connection request carries it (all empty or 0 when it has none).
struct SponsoredAd {
    std::string id;
    std::string title;
    std::string imageUrl;  // a path on the server
    std::string clickUrl;
    int32_t durationSec = 0;
};

namespace sponsored {

inline constexpr size_t kMaxImageBytes = 2 * 1024 * 1024;
inline constexpr int64_t kRequestTimeoutMs = 10'000;
// The longest the Accept button of a request with sponsored content stays disabled.
inline constexpr int32_t kMaxAcceptGateSec = 10;

// "scheme://host:port" when the host is a plain name or address (letters, digits, '.', '-',
// or a bracketed IPv6 address) and the port a number from 1 to 65535; nullopt otherwise.
std::optional<std::string> serverOrigin(bool secure, const std::string& host, const std::string& port);
// The picture's address: the origin followed by the path. Only a path that begins with exactly
// one "/" and holds printable ASCII without blanks or backslashes is accepted, so the path can
// never name another host or user.
std::optional<std::string> imageAddress(bool secure, const std::string& host, const std::string& port,
                                        const std::string& path);
std::optional<std::string> eventAddress(bool secure, const std::string& host, const std::string& port);
// {"adId":…,"eventType":…,"deviceCode":…}, every value escaped as JSON text.
std::string eventBody(const std::string& adId, const std::string& eventType, const std::string& deviceCode);
// Only http and https addresses are handed to the browser.
bool isOpenableClickUrl(const std::string& url);
// Seconds Accept stays disabled: min(durationSec, 10), never below 0.
int32_t acceptGateSeconds(int32_t durationSec);

// Reads the picture on the global queue (size and time capped) and hands its bytes, or nullopt,
// to `done` on the main queue.
void fetchImage(const std::string& address, std::function<void(std::optional<std::string> bytes)> done);
// Posts the event on the global queue; the answer and any failure are ignored.
void postEvent(const std::string& address, const std::string& body);

}  // namespace sponsored
}  // namespace quorvin
