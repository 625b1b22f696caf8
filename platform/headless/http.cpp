// Headless HTTP and address opening: nothing leaves the process.
#include "platform/http.h"

namespace quorvin::platform::headless {

std::optional<HttpResponse> RecordingHttpClient::perform(const HttpRequest& request) {
    Responder respond;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        respond = respond_;
    }
    return respond ? respond(request) : std::nullopt;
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
