// Headless HTTP and address opening: nothing leaves the process.
#include "platform/http.h"

#include <algorithm>

namespace quorvin::platform::headless {

// Answers HTTP requests from a responder function and logs them, and logs addresses instead of
// opening them. The responder is copied out under the lock and run without it, so it may call back
// into the client. Without a responder, a request is logged and gets nullopt.
std::optional<HttpResponse> RecordingHttpClient::perform(const HttpRequest& request) {
    Responder respond;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        respond = respond_;
    }
    if (!respond) return std::nullopt;
    std::optional<HttpResponse> answer = respond(request);
    if (!answer) return answer;
    // Taken now because the body is moved out below when the caller streams it.
    answer->bodyBytes = answer->body.size();
    // A body exactly at the limit passes. A larger one fails before onBody has seen any of it.
    if (answer->body.size() > request.maxResponseBytes) return std::nullopt;
    if (request.onBody) {
        const std::string body = std::move(answer->body);
        answer->body.clear();
        // Delivers the body in pieces: 10000 bytes arrive as 4096, 4096 and 1808. An empty body
        // makes no call, and a false return ends the request with nullopt.
        for (size_t at = 0; at < body.size(); at += 4096) {
            if (!request.onBody(body.data() + at, std::min<size_t>(4096, body.size() - at))) return std::nullopt;
        }
    }
    return answer;
}

std::vector<HttpRequest> RecordingHttpClient::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool RecordingUrlOpener::openUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(url);
    return true;
}

std::vector<std::string> RecordingUrlOpener::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<RecordingHttpClient>(); }
std::shared_ptr<UrlOpener> makeUrlOpener() { return std::make_shared<RecordingUrlOpener>(); }

}  // namespace quorvin::platform::headless
