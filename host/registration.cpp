// The host's registration with the signaling server: a client is made for the configured
// server (through the proxy when one is set) and connected, and after an outage the host
// starts afresh on a new client once its back-off has passed.
#include "host/registration.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "signaling/signaling_client.h"

namespace quorvin::host {

std::shared_ptr<SignalingClient> Registration::makeClient() {
    std::string url, host;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        url = url_;
        host = proxyHost_;
        port = proxyPort_;
    }
    auto client = std::make_shared<SignalingClient>(url);
    if (port != 0 && !host.empty()) client->setProxy(host, port);
    if (hooks_.registerHandlers) hooks_.registerHandlers(*client);
    return client;
}

void Registration::start(const std::string& url, const std::string& id, const std::string& proxyHostIn,
                         uint16_t proxyPortIn) {
    std::shared_ptr<SignalingClient> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deviceId_ = id;
        url_ = url;
        proxyHost_ = proxyHostIn;
        proxyPort_ = proxyPortIn;
        restartAttempt_ = 0;
        restartPending_ = false;
        restartTimer_.cancel();
    }
    auto client = makeClient();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(client_, client);
    }
    previous.reset();  // a client of an earlier start is destroyed (outside the lock)
    Logger::log(LogLevel::Basic, "Host", "Connecting to %s", url.c_str());
    if (hooks_.status) hooks_.status("Connecting...");
    client->connect();
}

int64_t Registration::restartDelayMs(int attempt) {
    if (attempt < 1) attempt = 1;
    if (attempt > 6) return 30000;
    return std::min<int64_t>(int64_t{1000} << (attempt - 1), 30000);
}

void Registration::scheduleRestart(const char* why) {
    int64_t delay = 0;
    int attempt = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hooks_.stopped() || restartPending_ || url_.empty()) return;
        attempt = ++restartAttempt_;
        delay = restartDelayMs(attempt);
        restartPending_ = true;
        // The timer's task reaches the registration only while its owner runs.
        restartTimer_ = hooks_.runAfter(delay, [this] { restart(); });
    }
    Logger::log(LogLevel::Basic, "Host", "Signaling lost (%s) — starting afresh in %lld ms (attempt %d)", why,
                static_cast<long long>(delay), attempt);
    if (hooks_.status) hooks_.status("Reconnecting...");
}

void Registration::restart() {
    std::string url;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hooks_.stopped() || !restartPending_) return;
        restartPending_ = false;
        url = url_;
    }
    // The new client takes the old one's place in one step: callers never find no client.
    auto client = makeClient();
    std::shared_ptr<SignalingClient> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hooks_.stopped()) return;
        previous = std::exchange(client_, client);
    }
    // The old client is done: disconnect it so it neither resumes nor raises anything more.
    if (previous) {
        previous->disconnect();
        previous.reset();
    }
    Logger::log(LogLevel::Basic, "Host", "Connecting to %s", url.c_str());
    if (hooks_.status) hooks_.status("Connecting...");
    client->connect();
}

void Registration::resetBackoff() {
    std::lock_guard<std::mutex> lock(mutex_);
    restartAttempt_ = 0;
}

void Registration::cancelRestart() {
    std::lock_guard<std::mutex> lock(mutex_);
    restartPending_ = false;
    restartTimer_.cancel();
}

void Registration::disconnect() {
    std::shared_ptr<SignalingClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = std::move(client_);
    }
    if (client) {
        client->disconnect();
        client.reset();
    }
}

std::shared_ptr<SignalingClient> Registration::client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

std::string Registration::deviceId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceId_;
}

std::string Registration::deviceCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceCode_;
}

void Registration::setDeviceCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceCode_ = code;
}

Registration::RestartState Registration::restartState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {restartAttempt_, restartPending_};
}

}  // namespace quorvin::host
