// WebSocket listener and connections of the signaling server on Boost.Beast.
#include <utility>  // before Asio: Boost 1.74's Asio needs it in C++20 mode

#include "server/ws_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/server_log.h"
#include "server/source_key.h"

namespace quorvin::server {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Often enough that a short TTL ends sessions close to on time; cheap for a small table.
constexpr int kSweepIntervalMs = 500;
// After a failed accept (out of descriptors, mostly) the listener waits this long: retrying at
// once would spin on the same error. Such failures are logged at most once per interval below.
constexpr int kAcceptRetryMs = 100;
constexpr int64_t kAcceptLogIntervalMs = 1000;

// Open connections per source key. Shared with every connection's slot: connections still
// waiting in the I/O context when the server is destroyed end after its own members.
using SourceTable = std::unordered_map<std::string, size_t>;

// One connection's place in its source's count, held for as long as the connection lives, so
// the count drops however the connection ends (failed handshake, error, drop, server close).
class SourceSlot {
public:
    SourceSlot(std::shared_ptr<SourceTable> table, std::string key) : table_(std::move(table)), key_(std::move(key)) {
        ++(*table_)[key_];
    }
    ~SourceSlot() {
        auto it = table_->find(key_);
        if (it != table_->end() && --it->second == 0) table_->erase(it);
    }
    SourceSlot(const SourceSlot&) = delete;
    SourceSlot& operator=(const SourceSlot&) = delete;

private:
    std::shared_ptr<SourceTable> table_;
    std::string key_;
};
}  // namespace

class ConnBase : public std::enable_shared_from_this<ConnBase> {
public:
    virtual ~ConnBase() = default;
    virtual void start() = 0;
    virtual void send(std::string text) = 0;
    virtual void close() = 0;
    virtual size_t queued() const = 0;
    // Some bytes came off the socket (before any frame they belong to may be complete).
    virtual void bytesArrived() noexcept = 0;
    ConnId id = 0;
};

namespace {
// The TCP stream reports every completed socket read to its rate policy; the WebSocket stream
// reports nothing until a frame's payload arrives, and nothing at all for a frame header sent
// a byte at a time, so this is where a connection learns that a frame has begun.
class ArrivalPolicy {
public:
    std::weak_ptr<ConnBase> conn;

private:
    friend class beast::rate_policy_access;
    static constexpr size_t kAll = std::numeric_limits<size_t>::max();
    size_t available_read_bytes() const noexcept { return kAll; }
    size_t available_write_bytes() const noexcept { return kAll; }
    void transfer_read_bytes(size_t n) const noexcept {
        if (n == 0) return;
        if (auto c = conn.lock()) c->bytesArrived();
    }
    void transfer_write_bytes(size_t) const noexcept {}
    void on_timer() const noexcept {}
};
using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, ArrivalPolicy>;
}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
    Impl(WsServerOptions o, HubOptions h)
        : options(std::move(o)),
          hub(std::move(h), [this](ConnId c, const std::string& text) { sendTo(c, text); },
              [this](ConnId c) { closeConn(c); },
              [this](int64_t delayMs, std::function<void()> task) { defer(delayMs, std::move(task)); }),
          acceptor(ioc),
          acceptRetry(ioc),
          refusedLog(kAcceptLogIntervalMs),
          sweepTimer(ioc),
          signals(ioc, SIGINT, SIGTERM) {
        hub.setBacklog([this](ConnId c) { return queuedFor(c); });
    }

    void sendTo(ConnId c, const std::string& text) {
        auto it = conns.find(c);
        if (it == conns.end()) return;
        if (auto conn = it->second.lock()) conn->send(text);
    }
    size_t queuedFor(ConnId c) const {
        auto it = conns.find(c);
        if (it == conns.end()) return 0;
        auto conn = it->second.lock();
        return conn ? conn->queued() : 0;
    }
    void closeConn(ConnId c) {
        auto it = conns.find(c);
        if (it == conns.end()) return;
        if (auto conn = it->second.lock()) conn->close();
    }

    void opened(const std::shared_ptr<ConnBase>& conn, const std::string& ip) {
        conns[conn->id] = conn;
        hub.onConnect(conn->id, ip);
    }
    void text(ConnId c, const std::string& text) { hub.onMessage(c, text, steadyNowMs()); }
    void closed(ConnId c) {
        conns.erase(c);
        hub.onDisconnect(c, steadyNowMs());
    }

    // Runs `task` on the I/O thread after `delayMs`; callable from any thread (the state
    // writer reports through it). Neither the timer nor the task outlives this server.
    void defer(int64_t delayMs, std::function<void()> task) {
        asio::post(ioc, [weak = weak_from_this(), delayMs, task = std::move(task)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (delayMs <= 0) return task();
            auto timer = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(delayMs));
            timer->async_wait([weak, timer, task = std::move(task)](boost::system::error_code ec) {
                if (ec) return;
                if (auto alive = weak.lock()) task();
            });
        });
    }

    void accept();
    void acceptFailed(const boost::system::error_code& ec);
    bool sourceFull(const std::string& key) const {
        auto it = sources->find(key);
        return it != sources->end() && it->second >= options.maxConnectionsPerSource;
    }
    void armSweep() {
        sweepTimer.expires_after(std::chrono::milliseconds(kSweepIntervalMs));
        sweepTimer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            hub.sweep(steadyNowMs());
            armSweep();
        });
    }

    WsServerOptions options;
    asio::io_context ioc{1};
    SignalingHub hub;
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
    LogThrottle acceptLog{kAcceptLogIntervalMs};
    LogThrottle refusedLog;
    std::shared_ptr<SourceTable> sources = std::make_shared<SourceTable>();
    asio::steady_timer sweepTimer;
    asio::signal_set signals;
    std::optional<asio::ssl::context> ssl;
    std::unordered_map<ConnId, std::weak_ptr<ConnBase>> conns;
    ConnId nextId = 1;
    uint16_t boundPort = 0;
};

template <class WsStream>
class Conn final : public ConnBase {
public:
    template <class... A>
    Conn(WsServer::Impl& server, std::string ip, std::string sourceKey, A&&... args)
        : server_(server),
          ip_(std::move(ip)),
          slot_(server.sources, std::move(sourceKey)),
          ws_(std::forward<A>(args)...),
          frameDeadline_(server.ioc) {}

    void start() override {
        beast::get_lowest_layer(ws_).rate_policy().conn = weak_from_this();
        if constexpr (std::is_same_v<WsStream, ws::stream<beast::ssl_stream<TcpStream>>>) {
            beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(server_.options.handshakeTimeoutMs));
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = shared()](boost::system::error_code ec) {
                                                 if (ec) {
                                                     serverLog("TLS handshake failed: %s", ec.message().c_str());
                                                     return;
                                                 }
                                                 self->acceptWs();
                                             });
        } else {
            acceptWs();
        }
    }

    void send(std::string text) override {
        if (closing_) return;
        queuedBytes_ += text.size();
        if (queuedBytes_ > server_.options.maxQueuedBytes) {
            serverLog("conn %llu: not reading, dropped", static_cast<unsigned long long>(id));
            closing_ = true;
            beast::get_lowest_layer(ws_).close();  // the write in flight keeps its buffer
            return;
        }
        out_.push_back(std::move(text));
        if (!writing_) doWrite();
    }

    size_t queued() const override { return queuedBytes_; }

    void close() override {
        if (closing_) return;
        closing_ = true;
        if (!writing_) startClose();
    }

    void bytesArrived() noexcept override {
        // The handshakes have a time-out of their own.
        if (!registered_) return;
        try {
            armFrameDeadline();
        } catch (const std::exception& e) {
            serverLog("conn %llu: %s", static_cast<unsigned long long>(id), e.what());
            drop();
        }
    }

private:
    std::shared_ptr<Conn> shared() { return std::static_pointer_cast<Conn>(shared_from_this()); }

    // The first request on the port is either a WebSocket upgrade or a plain HTTP request.
    void acceptWs() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(server_.options.handshakeTimeoutMs));
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(server_.options.maxHttpBodyBytes);
        http::async_read(ws_.next_layer(), httpBuf_, *parser_, [self = shared()](boost::system::error_code ec, size_t) {
            if (ec == http::error::body_limit) {
                HttpReply r;
                r.status = 413;
                r.body = R"({"error":"request too large"})";
                return self->writeHttp(std::move(r));
            }
            if (ec) return;
            if (ws::is_upgrade(self->parser_->get())) return self->upgrade();
            self->serveHttp();
        });
    }

    void serveHttp() {
        const auto& req = parser_->get();
        HttpRequestInfo info;
        info.method = std::string(req.method_string());
        info.target = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            info.headers[name] = std::string(field.value());
        }
        info.body = req.body();
        HttpReply reply;
        if (server_.options.http) {
            try {
                reply = server_.options.http(info);
            } catch (const std::exception& e) {
                serverLog("HTTP %s %s: %s", info.method.c_str(), info.target.c_str(), e.what());
                reply = HttpReply{500, "application/json", R"({"error":"internal error"})", {}};
            }
        } else {
            reply.body = R"({"error":"not found"})";
        }
        serverLog("HTTP %s %s -> %d", info.method.c_str(), info.target.c_str(), reply.status);
        writeHttp(std::move(reply));
    }

    void writeHttp(HttpReply reply) {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::minutes(5));
        auto finish = [self = shared()](boost::system::error_code, size_t) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        };
        if (!reply.filePath.empty()) {
            auto res = std::make_shared<http::response<http::file_body>>();
            boost::system::error_code ec;
            res->body().open(reply.filePath.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                res->result(reply.status);
                res->set(http::field::content_type, reply.contentType);
                res->keep_alive(false);
                res->prepare_payload();
                http::async_write(ws_.next_layer(), *res, [res, finish](boost::system::error_code e, size_t n) { finish(e, n); });
                return;
            }
            reply = HttpReply{404, "application/json", R"({"error":"not found"})", {}};
        }
        auto res = std::make_shared<http::response<http::string_body>>();
        res->result(reply.status);
        res->set(http::field::content_type, reply.contentType);
        res->keep_alive(false);
        res->body() = std::move(reply.body);
        res->prepare_payload();
        http::async_write(ws_.next_layer(), *res, [res, finish](boost::system::error_code e, size_t n) { finish(e, n); });
    }

    void upgrade() {
        beast::get_lowest_layer(ws_).expires_never();
        ws::stream_base::timeout opt{};
        opt.handshake_timeout = std::chrono::milliseconds(server_.options.handshakeTimeoutMs);
        opt.idle_timeout = std::chrono::milliseconds(server_.options.idleTimeoutMs);
        opt.keep_alive_pings = true;
        ws_.set_option(opt);
        ws_.read_message_max(server_.options.maxFrameBytes);
        ws_.control_callback([weak = weak_from_this()](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::close) return;
            if (auto self = weak.lock()) static_cast<Conn&>(*self).controlFrame();
        });
        upgradeRequest_ = parser_->release();
        ws_.async_accept(upgradeRequest_, [self = shared()](boost::system::error_code ec) {
            if (ec) return;
            self->registered_ = true;
            self->server_.opened(self, self->ip_);
            self->doRead();
        });
    }

    // Reads a message a piece at a time, to know when one has begun but is not yet complete.
    void doRead() {
        ws_.async_read_some(buf_, 0, [self = shared()](boost::system::error_code ec, size_t) {
            if (ec) {
                self->cancelFrameDeadline();
                if (ec != ws::error::closed && ec != asio::error::operation_aborted) {
                    serverLog("conn %llu: closed (%s)", static_cast<unsigned long long>(self->id), ec.message().c_str());
                }
                if (self->registered_) {
                    self->registered_ = false;
                    self->server_.closed(self->id);
                }
                return;
            }
            if (!self->ws_.is_message_done()) {
                self->partial_ = true;
                self->armFrameDeadline();  // already armed unless these bytes were read with the last message
                return self->doRead();
            }
            self->partial_ = false;
            self->cancelFrameDeadline();
            std::string text = beast::buffers_to_string(self->buf_.data());
            self->buf_.consume(self->buf_.size());
            if (self->ws_.got_text()) {
                self->server_.text(self->id, text);
            } else {
                self->send(R"({"message":"Binary messages are not accepted","reason":"invalid-message","type":"error"})");
            }
            self->doRead();
        });
    }

    void doWrite() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out_.front()), [self = shared()](boost::system::error_code ec, size_t) {
            self->writing_ = false;
            self->queuedBytes_ -= std::min(self->queuedBytes_, self->out_.front().size());
            self->out_.pop_front();
            if (ec) return;  // the read loop reports the end
            if (!self->out_.empty()) return self->doWrite();
            if (self->closing_) self->startClose();
        });
    }

    void startClose() {
        ws_.async_close(ws::close_code::going_away, [self = shared()](boost::system::error_code) {});
    }

    // The deadline runs from the first byte after a complete message until the next message
    // is complete; the idle time-out and its pings cover a connection with nothing under way.
    void armFrameDeadline() {
        if (frameDeadlineArmed_ || server_.options.frameDeadlineMs <= 0) return;
        frameDeadlineArmed_ = true;
        const uint64_t generation = ++frameDeadlineGeneration_;
        frameDeadline_.expires_after(std::chrono::milliseconds(server_.options.frameDeadlineMs));
        frameDeadline_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self) return;
            static_cast<Conn&>(*self).frameDeadlinePassed(generation);
        });
    }
    void cancelFrameDeadline() {
        if (!frameDeadlineArmed_) return;
        frameDeadlineArmed_ = false;
        ++frameDeadlineGeneration_;  // a wait that already expired is queued with success
        frameDeadline_.cancel();
    }
    void frameDeadlinePassed(uint64_t generation) {
        if (!frameDeadlineArmed_ || generation != frameDeadlineGeneration_) return;
        frameDeadlineArmed_ = false;
        serverLog("conn %llu: message not complete within %d ms, dropped", static_cast<unsigned long long>(id),
                  server_.options.frameDeadlineMs);
        drop();
    }
    // A ping or pong between messages (the answer to the server's own ping, mostly) is what
    // armed the deadline; the next frame's first byte arms it again. Between the frames of a
    // message it stays, or pings would stretch the message without end.
    void controlFrame() {
        if (!partial_) cancelFrameDeadline();
    }

    // Closes the socket under the stream: the read loop then ends and reports the close.
    void drop() {
        closing_ = true;
        beast::get_lowest_layer(ws_).close();
    }

    WsServer::Impl& server_;
    std::string ip_;
    SourceSlot slot_;
    WsStream ws_;
    asio::steady_timer frameDeadline_;
    uint64_t frameDeadlineGeneration_ = 0;
    bool frameDeadlineArmed_ = false;
    bool partial_ = false;  // part of a message has been read
    beast::flat_buffer buf_;
    beast::flat_buffer httpBuf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> upgradeRequest_;
    std::deque<std::string> out_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool registered_ = false;
};

void WsServer::Impl::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            return acceptFailed(ec);
        } else {
            boost::system::error_code epEc;
            auto ep = socket.remote_endpoint(epEc);
            std::string ip;
            if (!epEc) {
                auto addr = ep.address();
                if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
                    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
                }
                ip = addr.to_string();
            }
            std::string key = sourceKey(ip);
            if (sourceFull(key)) {
                // Closed before any buffer or TLS state exists for it.
                boost::system::error_code ignored;
                socket.close(ignored);
                uint64_t skipped = 0;
                if (refusedLog.allow(steadyNowMs(), skipped)) {
                    serverLog("connection from %s closed: %zu open from there already (%llu more not logged)",
                              key.c_str(), options.maxConnectionsPerSource, static_cast<unsigned long long>(skipped));
                }
            } else {
                std::shared_ptr<ConnBase> conn;
                if (ssl) {
                    conn = std::make_shared<Conn<ws::stream<beast::ssl_stream<TcpStream>>>>(*this, ip, std::move(key),
                                                                                          std::move(socket), *ssl);
                } else {
                    conn = std::make_shared<Conn<ws::stream<TcpStream>>>(*this, ip, std::move(key), std::move(socket));
                }
                conn->id = nextId++;
                conn->start();
            }
        }
        accept();
    });
}

void WsServer::Impl::acceptFailed(const boost::system::error_code& ec) {
    uint64_t skipped = 0;
    if (acceptLog.allow(steadyNowMs(), skipped)) {
        serverLog("accept failed: %s (%llu more not logged); retrying in %d ms", ec.message().c_str(),
                  static_cast<unsigned long long>(skipped), kAcceptRetryMs);
    }
    acceptRetry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
    acceptRetry.async_wait([this](boost::system::error_code timerEc) {
        if (timerEc || !acceptor.is_open()) return;
        accept();
    });
}

WsServer::WsServer(WsServerOptions options, HubOptions hubOptions)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(hubOptions))) {}

WsServer::~WsServer() = default;

bool WsServer::start(std::string& error) {
    Impl& s = *impl_;
    try {
        if (!s.options.certFile.empty() || !s.options.keyFile.empty()) {
            if (s.options.certFile.empty() || s.options.keyFile.empty()) {
                error = "--cert and --key go together";
                return false;
            }
            s.ssl.emplace(asio::ssl::context::tls_server);
            s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1);
            s.ssl->use_certificate_chain_file(s.options.certFile);
            s.ssl->use_private_key_file(s.options.keyFile, asio::ssl::context::pem);
        }
        s.hub.loadState(steadyNowMs());
        tcp::resolver resolver(s.ioc);
        auto results = resolver.resolve(s.options.host, std::to_string(s.options.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
        if (results.empty()) {
            error = "cannot resolve " + s.options.host;
            return false;
        }
        tcp::endpoint ep = *results.begin();
        s.acceptor.open(ep.protocol());
        // A restarted server gets its old port back while closed connections linger in TIME_WAIT.
        s.acceptor.set_option(asio::socket_base::reuse_address(true));
        s.acceptor.bind(ep);
        s.acceptor.listen(asio::socket_base::max_listen_connections);
        s.boundPort = s.acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    s.signals.async_wait([this](boost::system::error_code ec, int) {
        if (!ec) stop();
    });
    s.accept();
    s.armSweep();
    return true;
}

uint16_t WsServer::port() const { return impl_->boundPort; }
bool WsServer::secure() const { return impl_->ssl.has_value(); }

void WsServer::run() {
    for (;;) {
        try {
            impl_->ioc.run();
            return;
        } catch (const std::exception& e) {
            // One connection's failure must not end the server.
            serverLog("I/O loop: %s", e.what());
        }
    }
}

void WsServer::stop() {
    asio::post(impl_->ioc, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptRetry.cancel();
        impl->sweepTimer.cancel();
        impl->ioc.stop();
    });
}

}  // namespace quorvin::server
