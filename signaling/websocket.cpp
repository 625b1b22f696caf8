// The client WebSocket on Boost.Beast: resolve, TCP connect, optional HTTP CONNECT tunnel,
// TLS with certificate and host-name checks, WebSocket handshake, then a read loop and a write
// queue, all on one I/O thread per socket. The only file of the client that knows Beast.
#include <utility>  // before Asio: Boost 1.74's Asio needs it in C++20 mode

#include "signaling/websocket.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/logger.h"

namespace quorvin::net {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// Trivially destructible, so a thread still closing while the process exits never touches a
// destroyed object.
std::atomic<int> g_liveThreads{0};

// Accepts IPv4 and IPv6 addresses without brackets, the form in which parseWebSocketUrl stores the
// host. The error_code overload reports a name as false instead of throwing.
bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A host that contains a colon can only be an IPv6 address here. "::1" becomes "[::1]", so a port
// appended after it stays distinguishable.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool parseWebSocketUrl(const std::string& url, WebSocketUrl& out) {
    // Only the URL's side is folded to lower case, so prefixes must be passed in lower case.
    auto startsWithNoCase = [&](const char* prefix) {
        size_t n = std::char_traits<char>::length(prefix);
        if (url.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        }
        return true;
    };
    WebSocketUrl r;
    size_t pos;
    if (startsWithNoCase("wss://")) {
        r.secure = true;
        pos = 6;
    } else if (startsWithNoCase("ws://")) {
        pos = 5;
    } else {
        return false;
    }
    size_t end = url.find_first_of("/?#", pos);
    std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // User information before the host is not supported, and such a URL is refused instead of
    // being taken as part of the name.
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string portText;
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        // The host is kept without its brackets: "[::1]:8443" gives "::1" and leaves ":8443" in
        // rest. bracketed() puts them back where a header needs them.
        r.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        // An IPv6 address without brackets does not get through: "::1" leaves an empty host, and
        // "fe80::1" leaves ":1" as the port, which fails the digit check.
        size_t colon = authority.find(':');
        r.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (r.host.empty()) return false;
    if (portText.empty()) {
        r.port = r.secure ? 443 : 80;
    } else {
        // At most five digits keep v at or below 99999, so the sum cannot overflow before the
        // range check.
        if (portText.size() > 5) return false;
        unsigned long v = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned long>(c - '0');
        }
        if (v == 0 || v > 65535) return false;
        r.port = static_cast<uint16_t>(v);
    }
    if (end == std::string::npos || url[end] == '#') {
        r.target = "/";
    } else {
        r.target = url.substr(end);
        size_t hash = r.target.find('#');
        // The fragment is cut off because it is not part of what is requested from the server.
        if (hash != std::string::npos) r.target.resize(hash);
        // A query without a path gets the root path: "?a=1" becomes "/?a=1". The target is not
        // empty here, since it starts at the slash or question mark found above.
        if (r.target[0] == '?') r.target = "/" + r.target;
    }
    // out is written only on success; after a false return it holds what the caller put in.
    out = std::move(r);
    return true;
}

// Must be owned by a shared_ptr, since each pending operation holds one through shared_from_this.
// The object thus outlives its WebSocket until the I/O thread is done. Stream, timers and buffers
// belong to that thread; other threads reach it through mutex_ and posted tasks.
class WebSocket::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(WebSocketConfiguration config)
        : config_(std::move(config)), resolver_(ioc_), deadline_(ioc_), closeTimer_(ioc_) {}

    // ---- calls from any thread ----

    void open(const std::string& url) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A socket opens once. Later calls, and calls after close(), do nothing; a new
            // connection needs a new object.
            if (state_ != State::Idle) return;
            state_ = State::Connecting;
        }
        // Written before the thread exists, so the thread can read it without the lock.
        urlText_ = url;
        // Counted before the thread starts, so a waitForAllClosed() that follows open() cannot
        // miss it.
        g_liveThreads.fetch_add(1);
        std::thread([self = shared_from_this()]() mutable {
            self->run();
            self.reset();  // the socket's state goes before the thread counts as finished
            g_liveThreads.fetch_sub(1);
        }).detach();
    }

    bool send(const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Nothing is queued ahead of the handshake. closeWanted_ is tested as well because a
            // close() during connecting leaves state_ as it is.
            if (state_ != State::Open || closeWanted_) return false;
            // pendingBytes_ includes the message being written, not just the queue. With a limit
            // of 100 and 80 pending, 20 more bytes are accepted and 21 are refused.
            if (pendingBytes_ + text.size() > config_.maxPendingSendBytes) {
                Logger::log(LogLevel::Basic, "Signaling", "WebSocket send refused: %zu bytes already queued", pendingBytes_);
                return false;
            }
            queue_.push_back(text);
            pendingBytes_ += text.size();
        }
        // The stream is touched on the I/O thread only, so the write is handed over there. A true
        // result means queued, not delivered.
        postWeak([](Impl& self) { self.pumpWrites(); });
        return true;
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Without a thread there is nothing to shut down: the socket goes straight to Closed,
            // without a closed callback, and open() will refuse it from then on.
            if (state_ == State::Idle) {
                state_ = State::Closed;
                return;
            }
            if (state_ == State::Closed || closeWanted_) return;
            closeWanted_ = true;
            // While connecting, state_ stays as it is and closeWanted_ alone records the request,
            // until onCloseRequested() runs on the I/O thread.
            if (state_ == State::Open) state_ = State::Closing;
        }
        postWeak([](Impl& self) { self.onCloseRequested(); });
    }

    bool isOpen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == State::Open;
    }
    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == State::Closed;
    }

    template <class F>
    void setCallback(std::function<F>& slot, std::function<F> cb) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = std::move(cb);
    }
    // A callback that an emit method has already copied can still run after this returns, because
    // the call itself happens outside the lock. What it captures must allow for that.
    void resetCallbacks() {
        std::lock_guard<std::mutex> lock(mutex_);
        openCb_ = nullptr;
        closedCb_ = nullptr;
        errorCb_ = nullptr;
        messageCb_ = nullptr;
        binaryCb_ = nullptr;
    }

    std::function<void()> openCb_, closedCb_;
    std::function<void(const std::string&)> errorCb_, messageCb_, binaryCb_;

private:
    // States move forward only. Idle, Connecting and Open can each jump to Closed, and Closed is
    // final.
    enum class State { Idle, Connecting, Open, Closing, Closed };

    // Tasks posted from foreign threads hold the socket weakly: a task left in a finished
    // io_context must not keep its owner (and so the io_context) alive.
    template <class F>
    void postWeak(F f) {
        asio::post(ioc_, [weak = weak_from_this(), f = std::move(f)] {
            if (auto self = weak.lock()) f(*self);
        });
    }

    void run() {
        // start() must queue the first operation before run(), which returns at once when it has
        // no work. If the setup fails, run() therefore ends soon and the thread with it.
        start();
        for (;;) {
            try {
                ioc_.run();
                break;
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, "Signaling", "WebSocket I/O loop: %s", e.what());
            }
        }
    }

    template <class F>
    void withWs(F&& f) {
        // start() creates one of the two streams, depending on the scheme. The callable is
        // compiled for both types and is not called at all if neither stream exists.
        if (tls_) {
            f(*tls_);
        } else if (plain_) {
            f(*plain_);
        }
    }

    // Gives the TCP layer beneath TLS and WebSocket, or null when start() failed before a stream
    // was made. finish() depends on that null; the connect steps run only after a stream exists.
    beast::tcp_stream* lowest() {
        if (tls_) return &beast::get_lowest_layer(*tls_);
        if (plain_) return &beast::get_lowest_layer(*plain_);
        return nullptr;
    }

    bool viaProxy() const { return !config_.proxyHost.empty() && config_.proxyPort != 0; }

    // ---- the connect chain, on the I/O thread ----

    void start() {
        if (!parseWebSocketUrl(urlText_, url_)) {
            // Errors found during setup are reported like network errors: an error callback, then
            // the closed callback through finish().
            emitError("Invalid WebSocket URL: " + urlText_);
            finish();
            return;
        }
        try {
            if (url_.secure) {
                ssl_.emplace(asio::ssl::context::tls_client);
                SSL_CTX_set_min_proto_version(ssl_->native_handle(), TLS1_2_VERSION);
                // This checks the certificate chain; the match against the host name is added in
                // afterTunnel(). Without both, a valid certificate for some other host would be
                // accepted.
                ssl_->set_verify_mode(asio::ssl::verify_peer);
                boost::system::error_code ec;
                // A configured file takes the place of the system's certificates; it is not added
                // to them.
                if (!config_.caFile.empty()) {
                    ssl_->load_verify_file(config_.caFile, ec);
                } else {
                    ssl_->set_default_verify_paths(ec);
                }
                if (ec) {
                    emitError("Cannot load trusted certificates: " + ec.message());
                    finish();
                    return;
                }
                tls_.emplace(ioc_, *ssl_);
            } else {
                plain_.emplace(ioc_);
            }
        } catch (const std::exception& e) {
            emitError(std::string("TLS setup failed: ") + e.what());
            finish();
            return;
        }
        // One deadline spans resolving, connecting, the proxy tunnel and both handshakes, so slow
        // steps share the same allowance.
        deadline_.expires_after(std::chrono::milliseconds(config_.connectTimeoutMs));
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Cancelling the timer arrives here as an error and is ignored. opened_ covers an
            // expiry that was already queued when the handshake succeeded.
            if (!ec && !self->opened_) {
                self->emitError("Connection timed out");
                self->finish();
            }
        });
        // With a proxy only the proxy's name is resolved locally; the server's name travels inside
        // the CONNECT request.
        const std::string host = viaProxy() ? config_.proxyHost : url_.host;
        const uint16_t port = viaProxy() ? config_.proxyPort : url_.port;
        resolver_.async_resolve(host, std::to_string(port),
                                [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                                    self->onResolved(ec, std::move(results));
                                });
    }

    void onResolved(boost::system::error_code ec, tcp::resolver::results_type results) {
        // From here on each step starts the next one from its completion handler, and an error
        // leaves the chain through fail().
        if (ec) return fail("resolve", ec);
        // The resolved endpoints are tried in turn until one connects, so ec2 is set only when
        // none did.
        lowest()->async_connect(results, [self = shared_from_this()](boost::system::error_code ec2, const tcp::endpoint&) {
            if (ec2) return self->fail("connect", ec2);
            if (self->viaProxy()) {
                self->sendProxyConnect();
            } else {
                self->afterTunnel();
            }
        });
    }

    void sendProxyConnect() {
        const std::string authority = bracketed(url_.host) + ":" + std::to_string(url_.port);
        // Request, parser and buffer are members because the asynchronous operations refer to them
        // after this function has returned.
        proxyReq_ = http::request<http::empty_body>(http::verb::connect, authority, 11);
        proxyReq_.set(http::field::host, authority);
        proxyReq_.set(http::field::user_agent, "QuorvinViewer");
        http::async_write(*lowest(), proxyReq_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return self->fail("proxy request", ec);
            self->proxyRes_.emplace();
            self->proxyRes_->skip(true);  // a 200 answer to CONNECT has no body
            // A proxy that sends more than 8192 bytes of header makes the read fail, which keeps
            // the buffer bounded.
            self->proxyRes_->header_limit(8192);
            http::async_read(*self->lowest(), self->proxyBuf_, *self->proxyRes_,
                             [self](boost::system::error_code ec2, size_t) { self->onProxyResponse(ec2); });
        });
    }

    void onProxyResponse(boost::system::error_code ec) {
        if (ec) return fail("proxy response", ec);
        const unsigned status = proxyRes_->get().result_int();
        // Any 2xx status opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and is refused.
        if (status / 100 != 2) {
            emitError("Proxy refused the tunnel: HTTP " + std::to_string(status));
            return finish();
        }
        // The following handshake reads from the stream and not from proxyBuf_, so bytes left here
        // would be lost to it. The client speaks first in the tunnel, so none are expected.
        if (proxyBuf_.size() != 0) {
            emitError("Proxy sent data before the tunnel opened");
            return finish();
        }
        afterTunnel();
    }

    void afterTunnel() {
        if (!tls_) return wsHandshake();
        SSL* ssl = tls_->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Refuses certificate names such as "w*.example.com", while a wildcard for a whole label,
        // "*.example.com", still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok;
        // An address is compared with the certificate's IP entries. Server name indication is
        // skipped for it, because that extension carries DNS names only.
        if (isIpLiteral(url_.host)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
        } else {
            // Tells the server which name is wanted, so a host serving several names can present
            // the matching certificate.
            SSL_set_tlsext_host_name(ssl, url_.host.c_str());
            ok = X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
        }
        // Going on after a failure here would run the handshake without a name check, so the
        // connection is given up. The name has to be set beforehand because the handshake does the
        // checking.
        if (ok != 1) {
            emitError("Cannot set the expected server name");
            return finish();
        }
        tls_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                           [self = shared_from_this()](boost::system::error_code ec) {
                                               if (ec) return self->fail("TLS handshake", ec);
                                               self->wsHandshake();
                                           });
    }

    void wsHandshake() {
        // The port is included even when it is the default for the scheme.
        std::string hostHeader = bracketed(url_.host) + ":" + std::to_string(url_.port);
        withWs([&](auto& s) {
            ws::stream_base::timeout opt{};
            opt.handshake_timeout = std::chrono::milliseconds(config_.connectTimeoutMs);
            opt.idle_timeout = std::chrono::milliseconds(config_.idleTimeoutMs);
            // With pings on, a quiet connection is probed before the idle time-out runs out, so a
            // live but silent peer is kept and a dead one is found.
            opt.keep_alive_pings = true;
            s.set_option(opt);
            s.set_option(ws::stream_base::decorator([](ws::request_type& req) {
                req.set(http::field::user_agent, "QuorvinViewer");
            }));
            // A larger incoming message makes the read fail, which ends the connection through
            // onRead() and fail().
            s.read_message_max(config_.maxMessageSize);
            s.async_handshake(hostHeader, url_.target, [self = shared_from_this()](boost::system::error_code ec) {
                self->onHandshake(ec);
            });
        });
    }

    void onHandshake(boost::system::error_code ec) {
        if (ec) return fail("WebSocket handshake", ec);
        // A time-out or a close request may have ended the socket while this completion was
        // waiting its turn. Opening it now would report open after closed.
        if (finished_) return;
        opened_ = true;
        // Otherwise the pending timer would hold the object and keep the I/O loop busy until it
        // expired.
        deadline_.cancel();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state_ == State::Connecting) state_ = State::Open;
        }
        // The open callback runs before the first read is started, so it comes ahead of every
        // message. send() already works inside it, as state_ was set above.
        emitOpen();
        doRead();
    }

    // ---- reading and writing ----

    void doRead() {
        if (finished_) return;
        withWs([&](auto& s) {
            // One read is outstanding at a time, and its handler's shared_ptr keeps the object
            // alive meanwhile.
            s.async_read(readBuf_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                self->onRead(ec, n);
            });
        });
    }

    void onRead(boost::system::error_code ec, size_t n) {
        // The close handshake is complete, whichever side began it, so this is a normal end
        // without an error callback.
        if (ec == ws::error::closed) return finish();
        if (ec) return fail("read", ec);
        std::string text = beast::buffers_to_string(readBuf_.data());
        // Reads append to the buffer, so a message left in it would turn up again at the front of
        // the next one.
        readBuf_.consume(n);
        bool isText = true;
        // The type belongs to the message just read and must be asked for before the next read
        // begins.
        withWs([&](auto& s) { isText = s.got_text(); });
        if (isText) {
            emitText(messageCb_, text);
        } else {
            emitText(binaryCb_, text);
        }
        // The next read waits for the callback to return: messages arrive in order and not
        // concurrently, and a slow callback holds back reading.
        doRead();
    }

    void pumpWrites() {
        // Beast allows one write at a time. This is called after send(), after each finished write
        // and on a close request, so writing_ turns away the calls that come in between.
        if (writing_ || finished_ || !opened_ || closeStarted_) return;
        bool startClose = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!queue_.empty()) {
                // The text moves into current_, which must stay unchanged until the write
                // completes. Its bytes remain in pendingBytes_ until then.
                current_ = std::move(queue_.front());
                queue_.pop_front();
            } else if (closeWanted_) {
                startClose = true;  // everything queued before close() has been written
            } else {
                return;
            }
        }
        if (startClose) {
            // Set before async_close so that no later call can start a write behind the close
            // frame.
            closeStarted_ = true;
            withWs([&](auto& s) {
                s.async_close(ws::close_code::normal, [self = shared_from_this()](boost::system::error_code ec) {
                    // A clean close ends in the read loop when the server's close frame arrives.
                    if (ec) self->finish();
                });
            });
            return;
        }
        writing_ = true;
        withWs([&](auto& s) {
            // Outgoing messages are always text frames, although binary ones can be received.
            s.text(true);
            s.async_write(asio::buffer(current_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
                self->writing_ = false;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    // finish() may have reset the count to 0 while this write was under way.
                    // Taking 120 from 0 would wrap to a huge size_t, so no more than the remaining
                    // count is subtracted.
                    self->pendingBytes_ -= std::min(self->pendingBytes_, self->current_.size());
                }
                self->current_.clear();
                if (ec) {
                    Logger::log(LogLevel::Basic, "Signaling", "WebSocket send failed: %s", ec.message().c_str());
                    return self->fail("write", ec);
                }
                // Continues with the next queued message, or starts the close once the queue is
                // empty and one was asked for.
                self->pumpWrites();
            });
        });
    }

    void onCloseRequested() {
        if (finished_) return;
        if (!opened_) return finish();  // still connecting: abandon the attempt quietly
        // Limits the whole closing phase: writing what is still queued, sending the close frame
        // and waiting for the server's.
        closeTimer_.expires_after(std::chrono::milliseconds(config_.closeTimeoutMs));
        closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->finish();
        });
        // Starts the close at once if nothing is queued or being written. Otherwise the completion
        // of the last write gets to it.
        pumpWrites();
    }

    // ---- ending ----

    void fail(const char* step, boost::system::error_code ec) {
        // Operations cancelled by finish() complete with an error afterwards, and those late
        // errors end here unreported.
        if (finished_) return;
        bool requested;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requested = closeWanted_;
        }
        // After a close() a broken connection is an expected outcome, so the error callback is
        // skipped; the closed callback still follows.
        if (!requested) emitError(std::string(step) + ": " + ec.message());
        finish();
    }

    // The common end of a started socket. finished_ lets it act once, so the closed callback comes
    // once however many operations fail. It must run on the I/O thread, because it touches timers
    // and the stream.
    void finish() {
        if (finished_) return;
        finished_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before emitClosed(), so the callback already sees isClosed() as true and send()
            // refuses.
            state_ = State::Closed;
            queue_.clear();
            pendingBytes_ = 0;
        }
        boost::system::error_code ignored;
        // Cancelling the timers and the resolver and closing the socket lets the pending handlers
        // complete. With them the work runs out, run() returns and the thread ends.
        deadline_.cancel();
        closeTimer_.cancel();
        resolver_.cancel();
        if (auto* s = lowest()) {
            // The socket may not be connected yet, in which case shutdown fails; that error does
            // not matter here.
            s->socket().shutdown(tcp::socket::shutdown_both, ignored);
            s->close();
        }
        emitClosed();
    }

    // ---- callbacks: copied under the lock, called outside it, never throwing out ----

    template <class F, class... A>
    void call(const char* what, const F& f, A&&... args) {
        if (!f) return;
        // An exception that got out would skip the rest of the calling handler. After a message
        // callback, for instance, doRead() would not run and reading would stop.
        try {
            f(std::forward<A>(args)...);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Signaling", "WebSocket %s callback threw: %s", what, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Signaling", "WebSocket %s callback threw", what);
        }
    }
    void emitOpen() {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With the copy made and the lock released, the callback may call send(), close() or
            // set callbacks; mutex_ is not recursive, so calling it under the lock would deadlock.
            cb = openCb_;
        }
        call("open", cb);
    }
    void emitClosed() {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cb = closedCb_;
        }
        call("closed", cb);
    }
    void emitError(const std::string& text) {
        std::function<void(const std::string&)> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cb = errorCb_;
        }
        call("error", cb, text);
    }
    void emitText(std::function<void(const std::string&)>& slot, const std::string& text) {
        std::function<void(const std::string&)> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The slot comes in by reference and is read only here, under the lock, because
            // another thread may replace it at any moment.
            cb = slot;
        }
        call("message", cb, text);
    }

    // Not changed after construction, so all threads read it without the lock.
    WebSocketConfiguration config_;
    std::string urlText_;
    WebSocketUrl url_;

    // Declared before the resolver, timers and streams that are built on it, so it is created
    // first and destroyed last. The 1 is a concurrency hint that a single thread runs it.
    asio::io_context ioc_{1};
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    asio::steady_timer closeTimer_;
    std::optional<asio::ssl::context> ssl_;
    std::optional<PlainWs> plain_;
    std::optional<TlsWs> tls_;
    beast::flat_buffer readBuf_;
    beast::flat_buffer proxyBuf_;
    http::request<http::empty_body> proxyReq_;
    std::optional<http::response_parser<http::empty_body>> proxyRes_;

    // I/O thread only.
    bool opened_ = false;
    bool finished_ = false;
    bool writing_ = false;
    bool closeStarted_ = false;
    // The message being written; async_write refers to its bytes without copying them.
    std::string current_;

    // Guards state_, the send queue and its byte count, closeWanted_ and the callback slots.
    mutable std::mutex mutex_;
    State state_ = State::Idle;
    std::deque<std::string> queue_;
    size_t pendingBytes_ = 0;
    // Once set it is not cleared, which is what makes a second close() harmless.
    bool closeWanted_ = false;
};

WebSocket::WebSocket(WebSocketConfiguration config) : impl_(std::make_shared<Impl>(std::move(config))) {}

WebSocket::~WebSocket() {
    // Callbacks go first so that the closing, which goes on in the background, does not call back
    // into an owner being destroyed.
    impl_->resetCallbacks();
    // Does not wait. The thread shares ownership of the Impl and finishes the close on its own;
    // waitForAllClosed() is the way to wait for it.
    impl_->close();
}

void WebSocket::open(const std::string& url) { impl_->open(url); }
bool WebSocket::send(const std::string& text) { return impl_->send(text); }
void WebSocket::close() { impl_->close(); }
bool WebSocket::isOpen() const { return impl_->isOpen(); }
bool WebSocket::isClosed() const { return impl_->isClosed(); }
void WebSocket::onOpen(std::function<void()> cb) { impl_->setCallback(impl_->openCb_, std::move(cb)); }
void WebSocket::onClosed(std::function<void()> cb) { impl_->setCallback(impl_->closedCb_, std::move(cb)); }
void WebSocket::onError(std::function<void(const std::string&)> cb) { impl_->setCallback(impl_->errorCb_, std::move(cb)); }
void WebSocket::onMessage(std::function<void(const std::string&)> cb) { impl_->setCallback(impl_->messageCb_, std::move(cb)); }
void WebSocket::onBinaryMessage(std::function<void(const std::string&)> cb) {
    impl_->setCallback(impl_->binaryCb_, std::move(cb));
}
void WebSocket::resetCallbacks() { impl_->resetCallbacks(); }

// Counts I/O threads, so a socket that was not opened does not appear, and one reported as closed
// may still be counted for a moment.
int WebSocket::liveCount() { return g_liveThreads.load(); }

// Waits but closes nothing itself: sockets still open must be closed or destroyed first, or the
// time runs out and the result is false. It looks every 5 ms. With timeoutMs 0 it checks just
// once, since the count is tested before the clock.
bool WebSocket::waitForAllClosed(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (g_liveThreads.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quorvin::net
