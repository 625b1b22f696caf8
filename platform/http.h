// HTTP requests to the application's server (sponsored-content pictures and usage events) and
// opening addresses in the desktop's browser. Linux: libcurl and xdg-open. Headless: no network;
// requests are recorded and answered from a script, addresses are recorded and never opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body longer than this ends the transfer as a failure; so does a transfer still running
    // after the time limit (connection set-up included).
    size_t maxResponseBytes = 2 * 1024 * 1024;
    int64_t timeoutMs = 10'000;
    // When set, the answer's body is handed over here piece by piece as it arrives instead of
    // being collected (large downloads go straight to a file); returning false ends the
    // transfer as a failure. The size limit counts the streamed bytes too.
    std::function<bool(const char* data, size_t size)> onBody;
};

struct HttpResponse {
    int status = 0;
    std::string body;  // empty when the request streamed its body to `onBody`
    size_t bodyBytes = 0;  // bytes of the body received, streamed or collected
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Performs the request and blocks until it completes or fails; nullopt on any failure
    // (no connection, time limit, size limit). Never call it on the main thread.
    virtual std::optional<HttpResponse> perform(const HttpRequest& request) = 0;
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands an http or https address to the desktop's default handler and returns at once;
    // false when it was refused or could not be started.
    virtual bool openUrl(const std::string& url) = 0;
};

// The installed backends; the headless ones until something else is installed. Null restores
// the headless backend.
std::shared_ptr<HttpClient> httpClient();
void installHttpClient(std::shared_ptr<HttpClient> backend);
std::shared_ptr<UrlOpener> urlOpener();
void installUrlOpener(std::shared_ptr<UrlOpener> backend);

namespace headless {

// Records every request and answers from `respond` (nullopt without one). A request that streams
// gets the answer's body through its `onBody` in pieces of at most 4096 bytes. Thread-safe.
class RecordingHttpClient final : public HttpClient {
public:
    using Responder = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    explicit RecordingHttpClient(Responder respond = {}) : respond_(std::move(respond)) {}
    std::optional<HttpResponse> perform(const HttpRequest& request) override;
    std::vector<HttpRequest> requests() const;

private:
    mutable std::mutex mutex_;
    Responder respond_;
    std::vector<HttpRequest> requests_;
};

// Records the addresses it was asked to open. Thread-safe.
class RecordingUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& url) override;
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

std::shared_ptr<HttpClient> makeHttpClient();
std::shared_ptr<UrlOpener> makeUrlOpener();

}  // namespace headless

namespace linux_backend {
// libcurl, one easy handle per request; redirects are not followed.
std::shared_ptr<HttpClient> makeCurlHttpClient();
// xdg-open with the address as its one argument (no shell), for http and https only.
std::shared_ptr<UrlOpener> makeXdgUrlOpener();
}  // namespace linux_backend

}  // namespace quorvin::platform
