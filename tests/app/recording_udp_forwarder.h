// A UDP forwarder in front of a relay, as a port forward or a NAT on the route would be, that
// keeps a copy of every datagram it carries: what a listener on the route sees. Each client
// address gets a socket of its own towards the relay, and what the relay sends back on it goes
// to that client. 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace quorvin::test::app {

class RecordingUdpForwarder {
public:
    // At most this many datagrams are kept (the first ones); the rest are only counted.
    static constexpr size_t kKeptDatagrams = 50'000;

    // Listening at once; forwarding once `relayAt` named the relay (nothing is carried before).
    RecordingUdpForwarder() {
        front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = loopbackAt(0);
        if (front_ < 0 || ::bind(front_, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) return;
        socklen_t length = sizeof(any);
        if (::getsockname(front_, reinterpret_cast<sockaddr*>(&any), &length) != 0) return;
        port_ = ntohs(any.sin_port);
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    ~RecordingUdpForwarder() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (const auto& [client, fd] : towardsRelay_) ::close(fd);
        if (front_ >= 0) ::close(front_);
    }
    RecordingUdpForwarder(const RecordingUdpForwarder&) = delete;
    RecordingUdpForwarder& operator=(const RecordingUdpForwarder&) = delete;

    void relayAt(uint16_t port) { relayPort_ = port; }
    // The port clients are to be told the relay is at; 0 when the forwarder could not start.
    uint16_t port() const { return port_; }
    // What was carried so far, both ways.
    std::vector<std::vector<uint8_t>> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    uint64_t carried() const { return carried_.load(); }

private:
    using Client = std::tuple<uint32_t, uint16_t>;

    static sockaddr_in loopbackAt(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    void keep(const uint8_t* data, size_t length) {
        ++carried_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen_.size() < kKeptDatagrams) seen_.emplace_back(data, data + length);
    }
    int socketFor(const sockaddr_in& client) {
        const Client key{client.sin_addr.s_addr, client.sin_port};
        if (auto it = towardsRelay_.find(key); it != towardsRelay_.end()) return it->second;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = loopbackAt(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        towardsRelay_[key] = fd;
        clients_[fd] = client;
        return fd;
    }
    // Polls with a short bound only so that the destructor's stop is seen.
    void loop() {
        uint8_t buffer[65536];
        while (running_) {
            std::vector<pollfd> fds{{front_, POLLIN, 0}};
            for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t fromLength = sizeof(from);
                    const ssize_t n = ::recvfrom(p.fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
                    if (n < 0) break;
                    keep(buffer, static_cast<size_t>(n));
                    if (p.fd == front_) {
                        const int out = socketFor(from);
                        const sockaddr_in relay = loopbackAt(relayPort_.load());
                        if (out >= 0 && relay.sin_port != 0) {
                            (void)::sendto(out, buffer, static_cast<size_t>(n), 0,
                                           reinterpret_cast<const sockaddr*>(&relay), sizeof(relay));
                        }
                    } else {
                        const sockaddr_in& client = clients_.at(p.fd);
                        (void)::sendto(front_, buffer, static_cast<size_t>(n), 0,
                                       reinterpret_cast<const sockaddr*>(&client), sizeof(client));
                    }
                }
            }
        }
    }

    std::atomic<uint16_t> relayPort_{0};
    int front_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    // Forwarding thread only.
    std::map<Client, int> towardsRelay_;
    std::map<int, sockaddr_in> clients_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> seen_;
    std::atomic<uint64_t> carried_{0};
};

}  // namespace quorvin::test::app
