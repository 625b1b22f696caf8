// HTTP over libcurl and address opening through xdg-open.
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "platform/http.h"

// Performs HTTP requests with libcurl and opens addresses by spawning xdg-open, both only after
// the same check for an http or https prefix. A request blocks its caller: perform sets up a
// handle and a Sink on its stack, libcurl passes the answer piece by piece to writeBody on that
// thread, and perform then reads the Sink's flags to tell success from failure. Requests share
// only libcurl's one-time global set-up.
extern char** environ;

namespace quorvin::platform::linux_backend {
namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    size_t limit = 0;
    size_t received = 0;
    bool overflow = false;
    bool refused = false;
    const std::function<bool(const char*, size_t)>* stream = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Checked before the piece is stored or streamed, so the reader never sees bytes past the
    // limit. With a limit of 10000 and 8192 received, a piece of 4096 makes 12288 and is dropped
    // whole; reaching exactly 10000 passes.
    if (sink->received + n > sink->limit) {
        sink->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    sink->received += n;
    // perform always sets the pointer, so the second test decides: an empty function means the
    // body is collected.
    if (sink->stream && *sink->stream) {
        bool ok = false;
        try {
            ok = (*sink->stream)(data, n);
        } catch (...) {
            ok = false;  // nothing may unwind through libcurl
        }
        if (!ok) {
            sink->refused = true;
            return 0;
        }
        return n;
    }
    sink->body.append(data, n);
    return n;
}

bool isWebAddress(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

class CurlHttpClient final : public HttpClient {
public:
    std::optional<HttpResponse> perform(const HttpRequest& request) override {
        if (!isWebAddress(request.url)) return std::nullopt;
        initCurlOnce();
        CURL* curl = curl_easy_init();
        if (!curl) return std::nullopt;
        Sink sink;
        sink.limit = request.maxResponseBytes;
        sink.stream = &request.onBody;
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutMs));
        // Turns away an answer whose announced length is too large; writeBody's count covers one
        // that announces none.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (request.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl keeps this pointer without copying, so the body must outlive the transfer.
            // The explicit size lets it contain zero bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else if (request.method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // An HTTP error status is not a failure here: a 404 comes back as a response with status
        // 404.
        if (rc != CURLE_OK || sink.overflow || sink.refused) {
            Logger::log(LogLevel::Verbose, "HTTP", "%s failed: %s", request.method.c_str(),
                        sink.overflow  ? "answer too large"
                        : sink.refused ? "answer refused by its reader"
                                       : curl_easy_strerror(rc));
            return std::nullopt;
        }
        HttpResponse response;
        response.status = static_cast<int>(status);
        response.body = std::move(sink.body);
        response.bodyBytes = sink.received;
        return response;
    }
};

class XdgUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& url) override {
        if (!isWebAddress(url)) return false;
        for (char c : url) {
            // Without the cast, bytes of 0x80 and up would be negative where char is signed and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        }
        std::string program = "xdg-open";
        char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
            Logger::log(LogLevel::Basic, "HTTP", "xdg-open could not be started");
            return false;
        }
        // Reaped off the caller's thread so no zombie stays behind.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        // True means only that the program started; its exit status is discarded.
        return true;
    }
};

}  // namespace

std::shared_ptr<HttpClient> makeCurlHttpClient() { return std::make_shared<CurlHttpClient>(); }
std::shared_ptr<UrlOpener> makeXdgUrlOpener() { return std::make_shared<XdgUrlOpener>(); }

}  // namespace quorvin::platform::linux_backend
