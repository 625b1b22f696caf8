/*
 * Builds the web addresses for sponsored pictures and their event reports, and does the transfers
 * away from the main thread. An address is put together only after its host, port and, for
 * pictures, path pass strict character checks; a failed check gives no address. Callers hand the
 * finished address to the fetch or post function, which does not check it again. Both transfers
 * share one size and time limit, and a picture's result comes back on the main queue.
 */
#include "ui/sponsored_content.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "platform/dispatch.h"
#include "platform/http.h"

namespace quorvin::sponsored {
namespace {

// Accepts a name or dotted address, or an IPv6 address in brackets such as "[::1]". A colon
// outside brackets is refused, so the host cannot bring a port of its own, and neither can it hold
// a slash or an "@".
bool validHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

bool validPort(const std::string& port) {
    // Five digits at most, so stoi cannot overflow: "65535" passes, while "65536" and "0" fail the
    // range check.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int value = std::stoi(port);
    return value >= 1 && value <= 65535;
}

bool validPath(const std::string& path) {
    // The path needs one leading slash and something after it; "/" and "//x" are refused. Spaces,
    // control characters and bytes outside ASCII must arrive percent-encoded.
    if (path.size() < 2 || path.size() > 2048 || path[0] != '/' || path[1] == '/') return false;
    return std::all_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '\\';
    });
}

platform::HttpRequest limited(platform::HttpRequest r) {
    r.maxResponseBytes = kMaxImageBytes;
    r.timeoutMs = kRequestTimeoutMs;
    return r;
}

}  // namespace

std::optional<std::string> serverOrigin(bool secure, const std::string& host, const std::string& port) {
    if (!validHost(host) || !validPort(port)) return std::nullopt;
    return std::string(secure ? "https" : "http") + "://" + host + ":" + port;
}

std::optional<std::string> imageAddress(bool secure, const std::string& host, const std::string& port,
                                        const std::string& path) {
    if (!validPath(path)) return std::nullopt;
    auto origin = serverOrigin(secure, host, port);
    if (!origin) return std::nullopt;
    return *origin + path;
}

std::optional<std::string> eventAddress(bool secure, const std::string& host, const std::string& port) {
    auto origin = serverOrigin(secure, host, port);
    if (!origin) return std::nullopt;
    return *origin + "/api/ads/event";
}

std::string eventBody(const std::string& adId, const std::string& eventType, const std::string& deviceCode) {
    nlohmann::json body = {{"adId", adId}, {"eventType", eventType}, {"deviceCode", deviceCode}};
    // Texts from the server need not be valid UTF-8: invalid bytes are replaced, never thrown on.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isOpenableClickUrl(const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
    if (!web || url.size() > 4096) return false;
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

// A negative duration becomes 0, and a long one is cut to the maximum.
int32_t acceptGateSeconds(int32_t durationSec) { return std::clamp(durationSec, 0, kMaxAcceptGateSec); }

// `done` runs on the main queue after success and failure alike. It receives nothing on an
// exception, no response, a status other than 200 or an empty body.
void fetchImage(const std::string& address, std::function<void(std::optional<std::string> bytes)> done) {
    platform::globalQueue(platform::Priority::Default).async([address, done = std::move(done)]() mutable {
        std::optional<std::string> bytes;
        try {
            platform::HttpRequest request;
            request.url = address;
            if (auto response = platform::httpClient()->perform(limited(request));
                response && response->status == 200 && !response->body.empty()) {
                bytes = std::move(response->body);
            }
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Verbose, "UI", "Sponsored picture failed: %s", e.what());
        }
        platform::mainQueue().async([done = std::move(done), bytes = std::move(bytes)]() mutable { done(std::move(bytes)); });
    });
}

// Sends and forgets: the response is dropped, an exception is just logged, and nothing is retried.
// Address and body are copied into the task because it can run after the caller's strings are
// gone.
void postEvent(const std::string& address, const std::string& body) {
    platform::globalQueue(platform::Priority::Default).async([address, body] {
        try {
            platform::HttpRequest request;
            request.method = "POST";
            request.url = address;
            request.headers = {{"Content-Type", "application/json"}};
            request.body = body;
            (void)platform::httpClient()->perform(limited(request));
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Verbose, "UI", "Sponsored event failed: %s", e.what());
        }
    });
}

}  // namespace quorvin::sponsored
