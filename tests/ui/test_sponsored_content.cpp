// Sponsored content of a connection request: the address rules, the event body, which click
// addresses reach the browser, and the picture and events over real HTTP (libcurl against a
// small server on 127.0.0.1), staying quiet when nothing usable comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cairo.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow_support.h"
#include "ui/sponsored_content.h"

namespace quorvin::test {
namespace {

using namespace sponsored;

TEST(SponsoredAddress, ThePicturePathCanNeverNameAnotherHost) {
    struct Case {
        const char* host;
        const char* port;
        const char* path;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"ads.example", "443", "/img/a.png", "https://ads.example:443/img/a.png"},
        {"ads.example", "443", "@other.host/x", std::nullopt},
        {"ads.example", "443", "//other.host/x", std::nullopt},
        {"ads.example", "443", "img.png", std::nullopt},
        {"ads.example", "443", "/a b", std::nullopt},
        {"ads.example", "443", "/a\\b", std::nullopt},
        {"ads.example", "443", "", std::nullopt},
        {"ads.example", "443@evil", "/x", std::nullopt},
        {"user@ads.example", "443", "/x", std::nullopt},
        {"ads.example", "0", "/x", std::nullopt},
        {"ads.example", "65536", "/x", std::nullopt},
        {"[::1]", "8080", "/x", "https://[::1]:8080/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(imageAddress(true, c.host, c.port, c.path), c.address) << c.host << c.path;
    EXPECT_EQ(imageAddress(false, "10.0.0.1", "8080", "/p"), "http://10.0.0.1:8080/p");
    EXPECT_EQ(eventAddress(false, "10.0.0.1", "8080"), "http://10.0.0.1:8080/api/ads/event");
}

TEST(SponsoredEvent, TheBodyIsJsonWhateverTheServerSentAsAdId) {
    const std::string hostile = "x\",\"eventType\":\"evil\",\"deviceCode\":\"0";
    const auto body = nlohmann::json::parse(eventBody(hostile, "impression", "123456789"));
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body.at("adId"), hostile);
    EXPECT_EQ(body.at("eventType"), "impression");
    EXPECT_EQ(body.at("deviceCode"), "123456789");
    // Bytes that are not UTF-8 are replaced, never thrown on.
    EXPECT_TRUE(nlohmann::json::accept(eventBody("\xff\xfe", "click", "")));
}

TEST(SponsoredClick, OnlyWebAddressesAreOpened) {
    const std::pair<const char*, bool> cases[] = {{"https://example.org/x", true}, {"http://example.org", true},
                                                  {"HTTPS://example.org", true},   {"file:///etc/passwd", false},
                                                  {"javascript:alert(1)", false},  {"x-scheme://a", false},
                                                  {"https://a b", false},          {"", false}};
    for (const auto& [url, ok] : cases) EXPECT_EQ(isOpenableClickUrl(url), ok) << url;
    EXPECT_EQ(acceptGateSeconds(3), 3);
    EXPECT_EQ(acceptGateSeconds(86400), 10);
    EXPECT_EQ(acceptGateSeconds(-1), 0);
}

// A tiny HTTP/1.1 server on 127.0.0.1: every request is recorded and answered with one body.
class TinyHttpServer {
public:
    struct Request {
        std::string method, path, body;
    };
    explicit TinyHttpServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~TinyHttpServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits (bounded) until `n` requests arrived.
    std::vector<Request> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
        return requests_;
    }

private:
    void run() {
        while (!stopping_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            size_t headerEnd = std::string::npos, need = 0;
            while (true) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
                    const size_t cl = in.find("Content-Length: ");
                    need = cl != std::string::npos && cl < headerEnd ? std::stoul(in.substr(cl + 16)) : 0;
                }
                if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + need) break;
            }
            Request r;
            r.method = in.substr(0, in.find(' '));
            const size_t p = in.find(' ') + 1;
            r.path = in.substr(p, in.find(' ', p) - p);
            if (headerEnd != std::string::npos) r.body = in.substr(headerEnd + 4);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(std::move(r));
            }
            cv_.notify_all();
        }
    }

    std::string answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
};

std::string pngBytes(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

class SponsoredOverHttp : public FlowTest {
protected:
    void useServer(const TinyHttpServer& server) {
        platform::installHttpClient(platform::linux_backend::makeCurlHttpClient());
        makeView();
        view->inputTextFor(HitID::InputServerHost).setText("127.0.0.1");
        view->inputTextFor(HitID::InputServerPort).setText(std::to_string(server.port()));
        state().serverSecure = false;
        host->cb.onRoomCreated("123456789");
        pump();
    }
    // Pumps the main queue until `done` holds; false after a generous bound.
    template <class F>
    bool pumpUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs the main queue until a task of it ran; false after a generous bound. For a hop that
    // leaves nothing to look at: only this loop runs the queue, so the task it waits for cannot
    // be run unseen by a pump between two checks (as pumpUntil's own pump would).
    bool runUntilAMainQueueTaskRan() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (platform::pumpMainQueue() == 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

TEST_F(SponsoredOverHttp, ThePictureArrivesAndTheEventsArePosted) {
    TinyHttpServer server(pngBytes(40, 20));
    useServer(server);
    request("r1", "Ann", SponsoredAd{"ad-7", "Sale", "/ads/7.png", "https://shop.example/7", 5});
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(state().adImage); }));
    EXPECT_EQ(state().adImage.width(), 40);
    render();  // the first painting with the box sends the impression, once
    render();
    clickControl(HitID::ApprovalAdClick);
    EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://shop.example/7"});
    const auto got = server.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/ads/7.png");
    std::vector<std::string> events;
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].path, "/api/ads/event");
        const auto body = nlohmann::json::parse(got[i].body);
        EXPECT_EQ(body.at("adId"), "ad-7");
        EXPECT_EQ(body.at("deviceCode"), "123456789");
        events.push_back(body.at("eventType"));
    }
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"click", "impression"}));
}

// The real client, whose answer is held back until the test lets it go: until then the fetch's
// result cannot hop to the main queue, so no pump of the test's own steps runs that hop unseen.
class HeldHttpClient : public platform::HttpClient {
public:
    explicit HeldHttpClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
    std::optional<platform::HttpResponse> perform(const platform::HttpRequest& request) override {
        auto response = inner_->perform(request);
        // Bounded, so a test that fails before it lets go never leaves a worker waiting.
        gate_.wait_for(std::chrono::seconds(60));
        return response;
    }
    void release() { release_.set_value(); }

private:
    std::shared_ptr<platform::HttpClient> inner_;
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
};

TEST_F(SponsoredOverHttp, AnOversizedAnswerShowsNoPictureAndAForeignClickOpensNothing) {
    TinyHttpServer server(std::string(kMaxImageBytes + 1, 'x'));
    useServer(server);
    auto held = std::make_shared<HeldHttpClient>(platform::linux_backend::makeCurlHttpClient());
    platform::installHttpClient(held);
    request("r1", "Ann", SponsoredAd{"ad-7", "", "/big.png", "file:///etc/passwd", 0});
    ASSERT_EQ(server.waitFor(1).size(), 1u);
    // The fetch's result hops to the main queue whatever became of it: let it go, and wait for
    // that hop.
    held->release();
    ASSERT_TRUE(runUntilAMainQueueTaskRan());
    render();
    EXPECT_FALSE(state().adImage);
    view->approvalAdClick();
    EXPECT_TRUE(opener->opened().empty());
    EXPECT_TRUE(state().showApproval);
}

// A picture whose download finishes after the request was answered is dropped.
TEST_F(SponsoredOverHttp, APictureArrivingAfterTheAnswerIsDropped) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> asked{0};
    const std::string png = pngBytes(8, 8);
    platform::installHttpClient(std::make_shared<platform::headless::RecordingHttpClient>(
        [&, gate](const platform::HttpRequest& r) -> std::optional<platform::HttpResponse> {
            if (r.method != "GET") return std::nullopt;
            ++asked;
            gate.wait();
            return platform::HttpResponse{200, png};
        }));
    makeView();
    request("r1", "Ann", SponsoredAd{"ad-1", "", "/a.png", "", 3});
    request("r2", "Bob");
    ASSERT_TRUE(pumpUntil([&] { return asked.load() == 1; }));
    view->rejectCurrentRequest();
    EXPECT_EQ(state().pendingRequestId, "r2");
    release.set_value();
    ASSERT_TRUE(runUntilAMainQueueTaskRan());
    EXPECT_FALSE(state().adImage);
}

}  // namespace
}  // namespace quorvin::test
