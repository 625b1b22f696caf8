// Test doubles on raw loopback sockets, and a recorder of the events a SignalingClient raises: a scripted WebSocket server (so a test decides every
// byte the client sees, drops connections at will, or never answers) and a small HTTP CONNECT
// proxy. Header-only so the signaling and server test programs can both use them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "signaling/signaling_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: other test headers of this program define helpers of the same names.
namespace quorvin::test::signaling_net {

// An upper bound in milliseconds, not a fixed delay: a wait returns as soon as its event is there,
// so only a failing test spends the full time.
constexpr int kWaitMs = 5000;

// Records the events of the given types that reach a client's handlers.
class Recorder {
public:
    // The handlers capture this and nothing here unregisters them, so the recorder must outlive
    // the last event the client can raise. Types not listed are not recorded, and waiting for one
    // of them simply times out.
    Recorder(SignalingClient& client, std::initializer_list<const char*> types) {
        for (const char* t : types) {
            std::string type = t;
            client.on(type, [this, type](const nlohmann::json& m) {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.emplace_back(type, m);
                cv_.notify_all();
            });
        }
    }
    // The next event of `type` not yet taken (in order), or a discarded value on time-out.
    nlohmann::json waitFor(const std::string& type, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        nlohmann::json out(nlohmann::json::value_t::discarded);
        // The predicate both finds the event and marks it as taken. That is sound because it runs
        // under the lock and is not called again once it has returned true.
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            // Events stay in events_, and taken_ holds how many of each type were handed out. With
            // offer, answer, offer recorded and one offer taken, the next call for "offer" skips
            // the first and returns the third entry.
            size_t& taken = taken_[type];
            size_t seen = 0;
            for (const auto& [t, m] : events_) {
                if (t != type) continue;
                if (seen++ == taken) {
                    out = m;
                    ++taken;
                    return true;
                }
            }
            return false;
        });
        return out;
    }
    // Counts what has been recorded so far without waiting, including events that waitFor has
    // already returned.
    int count(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.first == type;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::map<std::string, size_t> taken_;
};

// A discarded value is the time-out mark of waitFor. An empty object or a JSON null is still an
// event that arrived.
inline bool arrived(const nlohmann::json& j) { return !j.is_discarded(); }


// Port 0 lets the system pick a free port, which getsockname then reads back into boundPort. If
// bind or listen fails, the result is -1 and boundPort keeps its old value.
inline int listenLoopback(uint16_t port, uint16_t& boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
    return fd;
}

// A send may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into a false return instead of a SIGPIPE that would end the test program.
inline bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// False means an error or the end of the stream before n bytes came; the buffer may then be partly
// filled.
inline bool readExact(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reading byte by byte stops exactly after the blank line. A larger read could swallow the first
// frame or tunnelled bytes that follow, and the callers read those from the socket themselves.
inline bool readHead(int fd, std::string& head) {
    char c;
    while (head.size() < 16384) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

// One thread accepts and each connection gets a thread of its own, which performs the handshake
// and then puts decoded messages into inbox_ for the test to fetch. mutex_ guards the connection
// list, the inbox and the closed flags, with cv_ signalling changes to them, while each
// connection's writeMutex keeps frames from mixing on the wire.
class ScriptedWsServer {
public:
    ScriptedWsServer() {
        listenFd_ = listenLoopback(0, port_);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    // Accepting ends first so that the list can no longer grow. Shutting the sockets down then
    // wakes threads blocked in recv, and a descriptor is closed after its thread has been joined.
    ~ScriptedWsServer() {
        stopListening();
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The joins work on a copy, because serve takes mutex_ on its way out and would
            // deadlock if the lock were held here.
            conns = conns_;
        }
        for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
        for (auto& c : conns) {
            if (c->thread.joinable()) c->thread.join();
            ::close(c->fd);
        }
    }

    uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    // false: accept TCP connections but never answer the WebSocket handshake.
    void answerHandshakes(bool yes) { answer_ = yes; }
    // Later connections are refused.
    void stopListening() {
        // Makes a repeated call harmless: a test may stop the listener itself, and the destructor
        // calls this again.
        if (listenFd_ >= 0) {
            ::shutdown(listenFd_, SHUT_RDWR);
            // The shutdown wakes the blocked accept; joining before the close keeps the loop from
            // using a descriptor number that has been given away.
            if (acceptThread_.joinable()) acceptThread_.join();
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }

    // The next text message from any connection (index in accept order), in arrival order.
    bool next(int& conn, std::string& text, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !inbox_.empty(); })) return false;
        conn = inbox_.front().first;
        text = inbox_.front().second;
        inbox_.pop_front();
        return true;
    }
    // Counts connections accepted since the start, including closed ones. An accepted connection
    // may not have finished its handshake yet.
    bool waitConnections(int count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return static_cast<int>(conns_.size()) >= count; });
    }
    // An index that has not been accepted yet counts as not closed, so the wait goes on until that
    // connection has both come and gone.
    bool waitClosed(int conn, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return conn < static_cast<int>(conns_.size()) && conns_[conn]->closed; });
    }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(conns_.size());
    }
    // Builds one unfragmented, unmasked frame, as a server must send it. A text of 300 bytes gets
    // the length bytes 126, 1 and 44. Another opcode gives a control frame, for example 0x9 for a
    // ping, and an unknown index is ignored.
    void send(int conn, const std::string& text, uint8_t opcode = 0x1) {
        auto c = at(conn);
        if (!c) return;
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        if (text.size() < 126) {
            frame += static_cast<char>(text.size());
        } else if (text.size() < 65536) {
            frame += static_cast<char>(126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        } else {
            frame += static_cast<char>(127);
            for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(text.size()) >> (8 * i)) & 0xff);
        }
        frame += text;
        // The connection's own thread may be answering a ping or a close at the same moment.
        std::lock_guard<std::mutex> lock(c->writeMutex);
        writeAll(c->fd, frame.data(), frame.size());
    }
    // Ends the TCP connection without a close frame, as a crashed server or a dead link would.
    void drop(int conn) {
        // The descriptor is shut down but not closed, since the serving thread still reads from
        // it; that thread sees the end of the stream and sets closed.
        if (auto c = at(conn)) ::shutdown(c->fd, SHUT_RDWR);
    }

private:
    struct Conn {
        // Stays open until the server is destroyed, even when closed is true, so a late send or
        // drop cannot hit an unrelated socket that got the same number.
        int fd = -1;
        int index = 0;
        std::thread thread;
        std::mutex writeMutex;
        bool closed = false;  // under the server's mutex
    };

    std::shared_ptr<Conn> at(int conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn < 0 || conn >= static_cast<int>(conns_.size())) return nullptr;
        return conns_[conn];
    }

    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c->index = static_cast<int>(conns_.size());
                // The index is the position in this list and entries are not removed, so it
                // remains valid for the server's lifetime.
                conns_.push_back(c);
            }
            cv_.notify_all();
            c->thread = std::thread([this, c] { serve(*c); });
        }
    }

    // The WebSocket handshake answer: SHA-1 over the client's key plus the fixed GUID of the
    // protocol, in Base64. The 20-byte digest becomes 28 characters, well within the buffer.
    static std::string acceptKey(const std::string& key) {
        const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
        return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    }

    void serve(Conn& c) {
        std::string head;
        if (readHead(c.fd, head) && answer_) {
            std::string lower = head;
            // Header names ignore case, so the search uses a lowered copy. The key is cut from the
            // original text because Base64 is case-sensitive; the 18 added to the match position
            // is the length of the header name with its colon.
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t k = lower.find("sec-websocket-key:");
            std::string key;
            if (k != std::string::npos) {
                size_t start = head.find_first_not_of(' ', k + 18);
                key = head.substr(start, head.find("\r\n", start) - start);
            }
            std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
            {
                std::lock_guard<std::mutex> lock(c.writeMutex);
                writeAll(c.fd, resp.data(), resp.size());
            }
            readFrames(c);
        } else if (!answer_) {
            // Keeps the connection open and discards input, so the client meets silence rather
            // than a close. The loop ends when either side shuts the socket down.
            char sink[256];
            while (::recv(c.fd, sink, sizeof(sink), 0) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c.closed = true;
        }
        cv_.notify_all();
    }

    void readFrames(Conn& c) {
        std::string message;
        for (;;) {
            unsigned char h[2];
            if (!readExact(c.fd, h, 2)) return;
            const uint8_t opcode = h[0] & 0x0f;
            uint64_t len = h[1] & 0x7f;
            if (len == 126) {
                unsigned char e[2];
                if (!readExact(c.fd, e, 2)) return;
                len = (uint64_t{e[0]} << 8) | e[1];
            } else if (len == 127) {
                unsigned char e[8];
                if (!readExact(c.fd, e, 8)) return;
                len = 0;
                for (unsigned char b : e) len = (len << 8) | b;
            }
            // An unmasked frame keeps the zero mask, and the XOR below then leaves its payload
            // unchanged.
            unsigned char mask[4] = {0, 0, 0, 0};
            if ((h[1] & 0x80) && !readExact(c.fd, mask, 4)) return;
            std::string payload(len, '\0');
            if (len && !readExact(c.fd, payload.data(), len)) return;
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            if (opcode == 0x8) {  // close: answer it and end
                // The first byte is the final-frame bit plus opcode 8. The payload, which carries
                // the status code, is echoed if it fits the 125 bytes a control frame may hold.
                std::string frame = "\x88";
                frame += static_cast<char>(payload.size() < 126 ? payload.size() : 0);
                if (payload.size() < 126) frame += payload;
                {
                    std::lock_guard<std::mutex> lock(c.writeMutex);
                    writeAll(c.fd, frame.data(), frame.size());
                }
                ::shutdown(c.fd, SHUT_RDWR);
                return;
            }
            if (opcode == 0x9) {  // ping
                std::string frame = "\x8a";
                frame += static_cast<char>(payload.size());
                frame += payload;
                std::lock_guard<std::mutex> lock(c.writeMutex);
                writeAll(c.fd, frame.data(), frame.size());
                continue;
            }
            // A pong must not fall through, or its payload would be appended to the message being
            // assembled.
            if (opcode == 0xA) continue;
            // Text, binary and continuation frames are joined here until one has the final bit.
            // Control frames are dealt with above, so a ping between two fragments does not
            // disturb the message.
            message += payload;
            if (!(h[0] & 0x80)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inbox_.emplace_back(c.index, std::move(message));
            }
            // A moved-from string has an unspecified value, so it is emptied before the next
            // message.
            message.clear();
            cv_.notify_all();
        }
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the test thread sets it while connection threads read it. It is read after
    // the request head has arrived, so a change also affects connections still sending theirs.
    std::atomic<bool> answer_{true};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::deque<std::pair<int, std::string>> inbox_;
};

// Answers "CONNECT host:port" with 200 and pipes bytes both ways; records every target.
class ConnectProxy {
public:
    ConnectProxy() {
        listenFd_ = listenLoopback(0, port_);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    // Once the accept thread is joined, threads_ no longer changes. cutAll then wakes tunnels
    // waiting on their sockets, and it releases mutex_ before the joins because the tunnels need
    // it to finish.
    ~ConnectProxy() {
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptThread_.join();
        ::close(listenFd_);
        cutAll();
        for (auto& t : threads_) t.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }
    // Ends every tunnel at once, as a network outage would.
    void cutAll() {
        // The sockets are just shut down; each tunnel closes its own. The listener is untouched,
        // so new tunnels can be opened after the cut.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back([this, fd] { tunnel(fd); });
        }
    }
    void tunnel(int client) {
        track(client, true);
        std::string head;
        int upstream = -1;
        if (readHead(client, head) && head.rfind("CONNECT ", 0) == 0) {
            std::string target = head.substr(8, head.find(' ', 8) - 8);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                targets_.push_back(target);
            }
            size_t colon = target.rfind(':');
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
            // Takes a dotted IPv4 address; host names are not resolved, so tests have to use
            // numeric targets.
            inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
            upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                track(upstream, true);
                const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
                writeAll(client, ok, sizeof(ok) - 1);
                pump(client, upstream);
                track(upstream, false);
            } else {
                const char bad[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
                writeAll(client, bad, sizeof(bad) - 1);
            }
            ::close(upstream);
        }
        // Untracked before the close, so that cutAll cannot shut down a number the system has
        // already given to another socket.
        track(client, false);
        ::close(client);
    }
    // One thread serves both directions, with 1 - i picking the opposite side. The end of either
    // stream, or a failed write, shuts both sockets down, so there is no half-closed state.
    static void pump(int a, int b) {
        char buf[16384];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
                if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<size_t>(n))) {
                    ::shutdown(a, SHUT_RDWR);
                    ::shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
    }
    void track(int fd, bool add) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (add) {
            open_.push_back(fd);
        } else {
            open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        }
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::string> targets_;
    // Sockets of running tunnels, both client and upstream side, which is what cutAll works
    // through; guarded by mutex_.
    std::vector<int> open_;
};

}  // namespace quorvin::test::signaling_net
