// SignalingClient: connect, send, dispatch with session pre-handling, the terminal-error rule,
// the requested close, and session resumption on sockets under trial.
#include "signaling/signaling_client.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/logger.h"
#include "base/checked_json.h"
#include "platform/dispatch.h"
#include "signaling/signaling_messages.h"
#include "signaling/websocket.h"

using quorvin::net::WebSocket;
using quorvin::net::WebSocketConfiguration;
namespace sig = quorvin::signaling;

// Every socket callback and deferred task enters through a LifeGuard. The destructor marks the
// client dead and waits until no other thread is inside, so nothing touches a freed client.
struct SignalingClient::Liveness {
    std::atomic<bool> alive{true};
    std::mutex mutex;
    std::condition_variable cv;
    // Holds one entry per LifeGuard, not per thread: when a handler calls receiveForTesting, its
    // thread is listed twice until the inner guard ends.
    std::vector<std::thread::id> inside;

    // Setting alive under the same mutex LifeGuard enters with leaves no gap: a callback is either
    // already listed in inside and waited for, or finds alive false and does nothing.
    void retire() {
        std::unique_lock<std::mutex> lock(mutex);
        alive.store(false);
        const auto self = std::this_thread::get_id();
        // A handler may destroy its own client: entries of this thread are not waited for.
        cv.wait(lock, [&] { return std::all_of(inside.begin(), inside.end(), [&](auto id) { return id == self; }); });
    }
};

namespace {

// Scoped entry into the client, to be tested before any member is touched. It shares ownership of
// the Liveness, not of the client, so its destructor still works when the handler it covers has
// destroyed the client.
class LifeGuard {
public:
    explicit LifeGuard(const std::shared_ptr<SignalingClient::Liveness>& life) : life_(life) {
        // The test of alive and the entry into inside form one step under the lock; if they were
        // split, retire could see an empty list between them and let the destructor go on.
        std::lock_guard<std::mutex> lock(life_->mutex);
        if (!life_->alive.load()) return;
        life_->inside.push_back(std::this_thread::get_id());
        entered_ = true;
    }
    ~LifeGuard() {
        if (!entered_) return;
        std::lock_guard<std::mutex> lock(life_->mutex);
        // Erases a single entry, since the same thread may hold outer guards. Entries of one
        // thread are equal, so it does not matter which one goes.
        auto it = std::find(life_->inside.begin(), life_->inside.end(), std::this_thread::get_id());
        if (it != life_->inside.end()) life_->inside.erase(it);
        life_->cv.notify_all();
    }
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;
    explicit operator bool() const { return entered_; }

private:
    std::shared_ptr<SignalingClient::Liveness> life_;
    bool entered_ = false;
};

// A missing key reads as an empty string, but a value that is not a string throws. Callers
// therefore keep this inside a try block and treat the exception as a malformed message.
std::string readText(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->get<std::string>();
}

}  // namespace

SignalingClient::SignalingClient(const std::string& url) : url_(url), alive_(std::make_shared<Liveness>()) {
    scheduler_ = [](int64_t delayMs, std::function<void()> task) {
        quorvin::platform::after(delayMs, quorvin::platform::globalQueue(), std::move(task));
    };
}

// The order matters: retire first waits for callbacks on other threads while mutex_ is free, so
// they can finish, and only then does disconnect take the sockets away. Callbacks caused by that
// closing find the client dead and return.
SignalingClient::~SignalingClient() {
    alive_->retire();
    disconnect();
}

void SignalingClient::setProxy(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyHost_ = host;
    proxyPort_ = port;
}

void SignalingClient::setCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    caFile_ = path;
}

void SignalingClient::setDelayScheduler(DelayScheduler scheduler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scheduler) scheduler_ = std::move(scheduler);
}

void SignalingClient::setKeepResuming(KeepResuming keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepResuming_ = std::move(keep);
}

WebSocketConfiguration SignalingClient::socketConfig() const {
    WebSocketConfiguration cfg;
    // The proxy counts only when both halves are set: a host with port 0 gives a direct
    // connection. connect tests the same condition for its log line.
    if (!proxyHost_.empty() && proxyPort_ != 0) {
        cfg.proxyHost = proxyHost_;
        cfg.proxyPort = proxyPort_;
    }
    // Both the first socket and the resumption sockets verify against the system trust store
    // (or the configured private authority): the server is the same, so is its certificate.
    cfg.caFile = caFile_;
    return cfg;
}

void SignalingClient::installClientCallbacks(const SocketPtr& socket) {
    // The socket owns these callbacks, so a strong pointer to itself in them would be a cycle that
    // keeps it from being freed.
    std::weak_ptr<WebSocket> weak = socket;
    auto life = alive_;
    socket->onOpen([this, life, weak] {
        LifeGuard guard(life);
        if (!guard) return;
        if (auto s = weak.lock()) onOpen(s);
    });
    socket->onClosed([this, life, weak] {
        LifeGuard guard(life);
        if (!guard) return;
        // lock() gives null if the socket is already going away; onClose treats that like a close
        // of a foreign socket and ignores it.
        onClose(weak.lock());
    });
    // An error is only logged here. What starts a resumption or raises "disconnected" is the close
    // callback.
    socket->onError([this, life](const std::string& text) {
        LifeGuard guard(life);
        if (guard) onError(text);
    });
    socket->onMessage([this, life](const std::string& text) {
        LifeGuard guard(life);
        if (guard) onMessage(text);
    });
    socket->onBinaryMessage(nullptr);  // messages of bytes mean nothing on the signaling socket
}

// Clears closeRequested_ so that a later close counts as unplanned again. A socket still in ws_ is
// replaced, and its late open and close events are then ignored because they no longer match ws_.
// The callbacks are installed before open so that no event is missed.
void SignalingClient::connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeRequested_ = false;
    if (!proxyHost_.empty() && proxyPort_ != 0) {
        Logger::log(LogLevel::Basic, "Signaling", "Using proxy: %s:%u", proxyHost_.c_str(), static_cast<unsigned>(proxyPort_));
    }
    ws_ = std::make_shared<WebSocket>(socketConfig());
    installClientCallbacks(ws_);
    ws_->open(url_);
}

// Takes all state out under the lock and does the network work after releasing it. A second call
// finds both pointers empty and does nothing more. role_ is not cleared, so role() goes on giving
// the last role.
void SignalingClient::disconnect() {
    SocketPtr socket, trial;
    std::string role, sessionId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeRequested_ = true;
        role = role_;
        sessionId = sessionId_;
        sessionId_.clear();
        roomCode_.clear();
        reconnecting_.store(false);
        reconnectAttempts_ = 0;
        // Moving the socket out makes its later callbacks fail the comparison with ws_, and makes
        // send() drop messages from here on.
        socket = std::move(ws_);
        trial = std::move(trialWs_);
        connected_.store(false);
    }
    if (trial) {
        // An attempt in flight is abandoned: its callbacks must not adopt a socket now.
        trial->resetCallbacks();
        trial->close();
    }
    if (!socket) return;
    // Only a viewer with a session announces that it leaves; a host just closes. The message goes
    // straight to the local socket because send() would look at ws_, which is empty by now.
    if (role == "viewer" && !sessionId.empty() && socket->isOpen()) {
        bool sent = false;
        // The destructor also comes through here, and an exception leaving a destructor would end
        // the process, so a failure is turned into a log line and the close still follows.
        try {
            sent = socket->send(sig::serializeMessage(sig::buildLeaveRoom(sessionId)));
        } catch (const std::exception&) {
            sent = false;
        }
        if (sent) {
            Logger::log(LogLevel::Basic, "Signaling", "Sent leave-room for session=%s", sessionId.c_str());
        } else {
            Logger::log(LogLevel::Basic, "Signaling", "leave-room send failed for session=%s", sessionId.c_str());
        }
    }
    socket->close();  // flushes the leave-room first; bounded by the socket's close time-out
}

std::optional<SignalingClient::Event> SignalingClient::eventNamed(const std::string& name) {
    if (name == "open") return Event::Open;
    if (name == "disconnected") return Event::Disconnected;
    if (name == "reconnecting") return Event::Reconnecting;
    if (name == "reconnect-failed") return Event::ReconnectFailed;
    return std::nullopt;
}

namespace {
const char* eventName(SignalingClient::Event event) {
    switch (event) {
        case SignalingClient::Event::Open: return "open";
        case SignalingClient::Event::Disconnected: return "disconnected";
        case SignalingClient::Event::Reconnecting: return "reconnecting";
        case SignalingClient::Event::ReconnectFailed: return "reconnect-failed";
    }
    // Reached only for a value outside the enumeration, since the switch returns for each of the
    // four events.
    return "?";
}
}  // namespace

// The two tables keep names apart: on("reconnecting", h) stores h in eventHandlers_ under key 2,
// while a server message of type "reconnecting" is looked up in handlers_ and does not find it.
void SignalingClient::on(const std::string& type, Handler handler) {
    if (auto event = eventNamed(type)) {
        onEvent(*event, std::move(handler));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler) {
        handlers_[type] = std::move(handler);
    } else {
        handlers_.erase(type);
    }
}

void SignalingClient::onEvent(Event event, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering again replaces the earlier handler. A call already in progress is not disturbed,
    // because it runs on a copy taken by handlerFor.
    if (handler) {
        eventHandlers_[static_cast<int>(event)] = std::move(handler);
    } else {
        eventHandlers_.erase(static_cast<int>(event));
    }
}

// Takes a guard like a real socket callback, so destruction on another thread waits for it. No
// connect is needed, as onMessage does not look at ws_.
void SignalingClient::receiveForTesting(const std::string& text) {
    LifeGuard guard(alive_);
    if (guard) onMessage(text);
}

// The copied pointer keeps the socket alive if disconnect runs meanwhile. During a resumption ws_
// is still the old, closed socket, so messages are dropped, not queued, until a trial socket has
// been adopted.
bool SignalingClient::send(const json& message) {
    SocketPtr socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = ws_;
    }
    if (!socket || !socket->isOpen()) return false;
    std::string text;
    try {
        text = sig::serializeMessage(message);
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, "Signaling", "Cannot serialise message: %s", e.what());
        return false;
    }
    // The socket may have closed since the isOpen test, so its own answer decides the result.
    if (!socket->send(text)) {
        Logger::log(LogLevel::Basic, "Signaling", "Send failed (%zu bytes)", text.size());
        return false;
    }
    return true;
}

// ---- builders ----

void SignalingClient::registerDevice(const std::string& deviceId, const std::string& deviceName) {
    // This and the wrappers below discard the result of send, so a message given to them without
    // an open socket is lost without a log line. A caller that must know uses send directly.
    send(sig::buildRegisterDevice(deviceId, deviceName));
}
void SignalingClient::createRoom(const std::string& code, const std::string& passwordHash, const std::string& language,
                                 const std::string& hostName, const std::string& hostAvatar) {
    send(sig::buildCreateRoom(code, passwordHash, language, hostName, hostAvatar));
}
void SignalingClient::joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                               const std::string& requestId, const std::string& viewerAvatar,
                               const std::string& viewerCode) {
    send(sig::buildJoinRoom(code, viewerName, skipApproval, requestId, viewerAvatar, viewerCode));
}
void SignalingClient::queryPresence(const std::vector<std::string>& codes) { send(sig::buildQueryPresence(codes)); }
void SignalingClient::approveConnection(const std::string& requestId) { send(sig::buildApproveConnection(requestId)); }
void SignalingClient::rejectConnection(const std::string& requestId) { send(sig::buildRejectConnection(requestId)); }
void SignalingClient::sendPasswordAttempt(const std::string& passwordHash) {
    send(sig::buildPasswordAttempt(passwordHash));
}
void SignalingClient::updatePassword(const std::string& passwordHash) { send(sig::buildUpdatePassword(passwordHash)); }
void SignalingClient::updateLanguage(const std::string& language) { send(sig::buildUpdateLanguage(language)); }
void SignalingClient::updateHostInfo(const std::string& hostName, const std::string& hostAvatar) {
    send(sig::buildUpdateHostInfo(hostName, hostAvatar));
}
void SignalingClient::sendOffer(const std::string& sdp, const std::string& targetViewerId) {
    send(sig::buildOffer(sdp, targetViewerId));
}
void SignalingClient::sendAnswer(const std::string& sdp) { send(sig::buildAnswer(sdp)); }
void SignalingClient::sendIceCandidate(const json& candidate, const std::string& targetViewerId) {
    send(sig::buildIceCandidate(candidate, targetViewerId));
}

void SignalingClient::sendRelayControlMessage(const json& message) {
    std::string type;
    // The type is read only after checking that it is a string, so a malformed message does not
    // throw here. It leaves type empty, and the check below decides on that.
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    if (!sig::isRelayControlType(type)) {
        Logger::log(LogLevel::Basic, "Signaling", "Relay control send rejected: invalid type=%s", type.c_str());
        return;
    }
    send(message);
}

// Returns a copy made under the lock, because socket threads may rewrite the string at any time.
// The two flags are atomic and need no lock.
std::string SignalingClient::sessionId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionId_;
}
std::string SignalingClient::roomCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return roomCode_;
}
std::string SignalingClient::role() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_;
}

// ---- socket events ----

SignalingClient::Handler SignalingClient::handlerFor(const std::string& type) {
    // Returns a copy so that the caller can release mutex_ before calling it. The mutex is not
    // recursive: a handler run under it would deadlock on its first call back into the client.
    auto it = handlers_.find(type);
    return it == handlers_.end() ? Handler() : it->second;
}

SignalingClient::Handler SignalingClient::handlerFor(Event event) {
    auto it = eventHandlers_.find(static_cast<int>(event));
    return it == eventHandlers_.end() ? Handler() : it->second;
}

void SignalingClient::raise(Event event, const json& arg) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handlerFor(event);
    }
    raise(handler, eventName(event), arg);
}

// The handler passed in is the caller's local copy, so it outlives an entry removed, or a client
// destroyed, from inside the handler. No member is touched after the call.
void SignalingClient::raise(const Handler& handler, const std::string& type, const json& arg) {
    if (!handler) return;
    try {
        handler(arg);
    } catch (const std::exception& e) {
        // A handler reading a member of an unexpected type must not take the socket thread down.
        Logger::log(LogLevel::Basic, "Signaling", "handler for %s failed: %s", type.c_str(), e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, "Signaling", "handler for %s failed", type.c_str());
    }
}

void SignalingClient::onOpen(const SocketPtr& socket) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket != ws_) return;  // a socket already replaced or moved out by disconnect
        connected_.store(true);
        handler = handlerFor(Event::Open);
    }
    Logger::log(LogLevel::Basic, "Signaling", "Connected to %s", url_.c_str());
    raise(handler, "open", json());
}

// Decides under the lock but acts after releasing it, since both branches lock again or run a
// handler. ws_ keeps the closed socket until a trial replaces it.
void SignalingClient::onClose(const SocketPtr& socket) {
    Logger::log(LogLevel::Basic, "Signaling", "Disconnected");
    Handler handler;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closeRequested_ || !socket || socket != ws_) return;
        connected_.store(false);
        // The session id makes the choice: a close before "room-created" or "room-joined" raises
        // "disconnected", while one after it raises "reconnecting" and keeps "disconnected"
        // silent.
        if (!sessionId_.empty()) {
            resume = true;
        } else {
            handler = handlerFor(Event::Disconnected);
        }
    }
    if (resume) {
        startReconnect();
    } else {
        raise(handler, "disconnected", json());
    }
}

void SignalingClient::onError(const std::string& text) { Logger::log(LogLevel::Basic, "Signaling", "Error: %s", text.c_str()); }

// Updates the client's own state first and dispatches afterwards, so a handler that calls
// sessionId() or role() already sees what the message brought. A malformed message reaches no
// handler.
void SignalingClient::onMessage(const std::string& text) {
    // Bounded: a deeply nested document is refused before any tree is built.
    json message = quorvin::checked::parseBounded(text);
    if (message.is_discarded()) {
        Logger::log(LogLevel::Basic, "Signaling", "Invalid JSON: %.200s", text.c_str());
        return;
    }
    std::string type;
    try {
        if (!message.is_object()) throw std::invalid_argument("not an object");
        type = readText(message, "type");
        Logger::log(LogLevel::Verbose, "Signaling", "<< %s", type.c_str());
        if (type == "room-created") {
            // Both members are read into locals before the lock and the assignments. If code has
            // the wrong type, the exception leaves the old identity whole instead of pairing a new
            // session with an old code.
            std::string sid = readText(message, "sessionId"), code = readText(message, "code");
            std::lock_guard<std::mutex> lock(mutex_);
            sessionId_ = sid;
            roomCode_ = code;
            role_ = "host";
        } else if (type == "room-joined") {
            // Unlike "room-created", this leaves roomCode_ as it was. The role stored here is what
            // later makes disconnect send leave-room.
            std::string sid = readText(message, "sessionId");
            std::lock_guard<std::mutex> lock(mutex_);
            sessionId_ = sid;
            role_ = "viewer";
        } else if (type == "reconnected") {
            // After a resumption onTrialMessage sends its text through here too, which sets the
            // same values a second time. An absent role or code leaves the stored one in place,
            // and sessionId_ is not read from this message.
            auto role = message.find("role");
            auto code = message.find("code");
            std::string roleText = role != message.end() ? role->get<std::string>() : std::string();
            std::string codeText = code != message.end() ? code->get<std::string>() : std::string();
            std::lock_guard<std::mutex> lock(mutex_);
            reconnecting_.store(false);
            reconnectAttempts_ = 0;
            if (role != message.end()) role_ = roleText;
            if (code != message.end()) roomCode_ = codeText;
        } else if (type == "session-expired") {
            Logger::log(LogLevel::Basic, "Signaling", "Session expired by server — terminal failure");
            std::lock_guard<std::mutex> lock(mutex_);
            // With the id gone, a close that follows raises "disconnected" instead of trying to
            // resume. The message itself still goes on to its handler.
            sessionId_.clear();
            roomCode_.clear();
            reconnecting_.store(false);
        } else if (type == "error") {
            // The verdict depends on whether a resumption is running, so the flag is read before
            // the terminal branch clears it.
            const bool inReconnect = reconnecting_.load();
            sig::ErrorVerdict verdict = sig::classifyServerError(message, inReconnect);
            if (verdict.terminal) {
                Logger::log(LogLevel::Basic, "Signaling", "Terminal reconnect failure: %s — scheduling fresh bootstrap (inReconnect=%d)",
                            verdict.reason.empty() ? "unknown" : verdict.reason.c_str(), inReconnect ? 1 : 0);
                Handler handler;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sessionId_.clear();
                    roomCode_.clear();
                    reconnecting_.store(false);
                    handler = handlerFor(Event::ReconnectFailed);
                }
                // A terminal error is reported only as "reconnect-failed"; the return keeps it
                // from the "error" handler as well. Other errors fall through to dispatch like any
                // message.
                raise(handler, "reconnect-failed", json{{"reason", verdict.failedReason}});
                return;
            }
        }
    } catch (const std::exception&) {
        // Not an object, or a member the client reads has the wrong JSON type.
        Logger::log(LogLevel::Basic, "Signaling", "Invalid JSON: %.200s", text.c_str());
        return;
    }
    dispatch(type, message);
}

void SignalingClient::dispatch(const std::string& type, const json& message) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handlerFor(type);
    }
    if (!handler) {
        Logger::log(LogLevel::Verbose, "Signaling", "no handler for: %s", type.c_str());
        return;
    }
    Logger::log(LogLevel::Verbose, "Signaling", "dispatching handler for: %s", type.c_str());
    raise(handler, type, message);
    // The handler may have destroyed the client: only the local copy of the type is used here.
    Logger::log(LogLevel::Verbose, "Signaling", "handler done for: %s", type.c_str());
}

// ---- resumption ----

void SignalingClient::schedule(int64_t delayMs, std::function<void()> task) {
    // The scheduler is copied and called without the lock, because the tasks lock mutex_
    // themselves and a replaced scheduler might run one at once.
    DelayScheduler scheduler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduler = scheduler_;
    }
    auto life = alive_;
    // The tasks hold a plain pointer to the client. The guard uses its own shared Liveness, so a
    // timer firing after destruction drops the task without touching that pointer.
    scheduler(delayMs, [life, task = std::move(task)] {
        LifeGuard guard(life);
        if (guard) task();
    });
}

bool SignalingClient::keepResuming() {
    KeepResuming keep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep = keepResuming_;
    }
    // Without a test from the owner the attempt limit is final.
    if (!keep) return false;
    try {
        return keep();
    } catch (...) {
        return false;  // an owner that cannot answer is not kept waiting on
    }
}

// Ends the resumption for good: clearing the session keeps later closes from starting another.
// Only the client's reference to the trial socket is dropped, so onTrialMessage, which holds its
// own, still has to close it.
void SignalingClient::giveUp(const std::string& reason) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessionId_.clear();
        roomCode_.clear();
        reconnecting_.store(false);
        trialWs_.reset();
        handler = handlerFor(Event::ReconnectFailed);
    }
    raise(handler, "reconnect-failed", json{{"reason", reason}});
}

// Starts a round of waiting and trying, after an unplanned close or a failed attempt.
// reconnecting_ stays true through the delay and the trial, until the attempt fails, is adopted or
// is given up.
void SignalingClient::startReconnect() {
    // One resumption at a time: the exchange closes the window two failing paths could share.
    if (reconnecting_.exchange(true)) return;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A disconnect may have come between the close event and this point; the flag just taken
        // is handed back and nothing is scheduled.
        if (closeRequested_) {
            reconnecting_.store(false);
            return;
        }
        n = reconnectAttempts_;
    }
    // n counts the attempts already started. After the first close n is 0 and attempt 1 follows;
    // once n equals the limit, each further failure asks the owner, and a yes leads to attempt
    // limit + 1, so the event can carry an attempt above max.
    const bool pastTheLimit = n >= sig::kMaxReconnectAttempts;
    if (pastTheLimit && !keepResuming()) {
        Logger::log(LogLevel::Basic, "Signaling", "Max reconnect attempts reached — terminal failure");
        giveUp("max-attempts-exhausted");
        return;
    }
    // Past the limit the attempts go on at the longest delay for as long as the owner's session
    // needs no server.
    const int attempt = n + 1;
    const int64_t delay = sig::reconnectDelayMs(attempt);
    Handler handler;
    {
        // A second locked section is needed because keepResuming calls the owner and must run
        // without the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        reconnectAttempts_ = attempt;
        handler = handlerFor(Event::Reconnecting);
    }
    if (pastTheLimit) {
        Logger::log(LogLevel::Basic, "Signaling", "Reconnecting in %dms (attempt %d, past %d: the session goes on without the server)",
                    static_cast<int>(delay), attempt, sig::kMaxReconnectAttempts);
    } else {
        Logger::log(LogLevel::Basic, "Signaling", "Reconnecting in %dms (attempt %d/%d)", static_cast<int>(delay), attempt,
                    sig::kMaxReconnectAttempts);
    }
    // The timer is armed before the event is raised, so whoever reacts to the event (a test
    // moving the manual clock, say) finds the attempt already scheduled.
    schedule(delay, [this] { attemptReconnect(); });
    // Called after the lock is released, like every other handler, so it may call the client.
    raise(handler, "reconnecting", json{{"attempt", attempt}, {"max", sig::kMaxReconnectAttempts}});
}

// Runs when the delay is over. The new socket stays in trialWs_, apart from ws_, until the server
// confirms the session; being open is not enough to adopt it.
void SignalingClient::attemptReconnect() {
    std::string sessionId;
    SocketPtr trial;
    // Shared by the callbacks and the timer. exchange(false) returns true to the first caller
    // only: if a socket reports an error and then closes, the error fails the attempt and the
    // close finds false and returns, so one failure costs one attempt.
    auto pending = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read again now rather than carried over from startReconnect, since the session can be
        // cleared during the delay.
        sessionId = sessionId_;
        if (!sessionId.empty()) {
            trial = std::make_shared<WebSocket>(socketConfig());
            trialWs_ = trial;
        }
    }
    if (sessionId.empty()) {
        Logger::log(LogLevel::Basic, "Signaling", "Reconnect aborted — session expired during backoff");
        reconnecting_.store(false);
        raise(Event::ReconnectFailed, json{{"reason", "session-expired-during-reconnect"}});
        return;
    }

    std::weak_ptr<WebSocket> weak = trial;
    auto life = alive_;
    // Each outcome first takes the pending flag, so one attempt settles exactly once; every
    // callback also gives way when the client is gone or a disconnect abandoned the attempt.
    auto abandoned = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return closeRequested_;
    };
    auto failAttempt = [this, weak] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Clears the slot only if it still holds this attempt's socket. If both sides are null
            // the reset changes nothing.
            if (trialWs_ == weak.lock()) trialWs_.reset();
        }
        // Must come before startReconnect, whose exchange would otherwise see a resumption still
        // running and return without scheduling the next attempt.
        reconnecting_.store(false);
        startReconnect();
    };
    // Opening does not settle the attempt: it only asks for the session back. The answer, a close,
    // an error or the timer settles it.
    trial->onOpen([life, weak, sessionId, abandoned] {
        LifeGuard guard(life);
        if (!guard || abandoned()) return;
        if (auto s = weak.lock()) s->send(sig::serializeMessage(sig::buildReconnect(sessionId)));
    });
    trial->onClosed([life, pending, abandoned, failAttempt] {
        LifeGuard guard(life);
        if (!guard || abandoned() || !pending->exchange(false)) return;
        failAttempt();
    });
    trial->onError([life, pending, abandoned, failAttempt](const std::string& text) {
        LifeGuard guard(life);
        if (!guard || abandoned() || !pending->exchange(false)) return;
        Logger::log(LogLevel::Basic, "Signaling", "Reconnect error: %s", text.c_str());
        failAttempt();
    });
    trial->onMessage([this, life, weak, pending, abandoned](const std::string& text) {
        LifeGuard guard(life);
        if (!guard || abandoned()) return;
        if (auto s = weak.lock()) onTrialMessage(s, pending, text);
    });
    // Armed before open, so the limit covers connecting as well as waiting for the answer. After a
    // success the timer still fires, but pending is already false and the adopted socket is left
    // alone.
    schedule(kReconnectAttemptTimeoutMs, [weak, pending, abandoned, failAttempt] {
        if (abandoned() || !pending->exchange(false)) return;
        Logger::log(LogLevel::Basic, "Signaling", "Reconnect attempt timed out");
        if (auto s = weak.lock()) {
            // Detached first, so that this close is not reported back through the attempt's own
            // callbacks.
            s->resetCallbacks();
            s->close();
        }
        failAttempt();
    });
    // Comes last, when the callbacks and the timer are in place, so no outcome can go unseen.
    trial->open(url_);
}

// Handles messages while the socket is on trial. Only "reconnected", "error" and "session-expired"
// settle the attempt; anything else, including text that does not parse to an object, is ignored
// and reaches no handler.
void SignalingClient::onTrialMessage(const SocketPtr& trial, const std::shared_ptr<std::atomic<bool>>& pending,
                                     const std::string& text) {
    json message = quorvin::checked::parseBounded(text);
    std::string type;
    try {
        if (!message.is_object()) return;
        type = readText(message, "type");
    } catch (const std::exception&) {
        return;
    }
    if (type == "reconnected") {
        std::string roleText, codeText;
        bool hasRole = false, hasCode = false;
        // Both members are checked before pending is taken. A "reconnected" with a role of the
        // wrong type therefore adopts nothing and leaves the attempt open for a later answer, a
        // close or the timer.
        try {
            if (auto it = message.find("role"); it != message.end()) roleText = it->get<std::string>(), hasRole = true;
            if (auto it = message.find("code"); it != message.end()) codeText = it->get<std::string>(), hasCode = true;
        } catch (const std::exception&) {
            return;
        }
        if (!pending->exchange(false)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // From here the trial is the client's socket: send uses it, and late close events of
            // the old socket no longer match ws_.
            ws_ = trial;
            if (trialWs_ == trial) trialWs_.reset();
            reconnecting_.store(false);
            reconnectAttempts_ = 0;
            if (hasRole) role_ = roleText;
            if (hasCode) roomCode_ = codeText;
        }
        // Set by hand because the socket opened under the trial's callbacks, not the client's. For
        // the same reason a resumption does not raise "open".
        connected_.store(true);
        installClientCallbacks(trial);
        Logger::log(LogLevel::Basic, "Signaling", "Reconnected successfully");
        // Passes the same text through the normal path so that a handler registered for
        // "reconnected" receives it.
        onMessage(text);
        return;
    }
    if (type == "error" || type == "session-expired") {
        std::string reason;
        try {
            reason = sig::resumptionRefusalReason(message, type);
        } catch (const std::exception&) {
            // The refusal is final even when its reason cannot be read: "session-expired" keeps
            // its own name and an "error" becomes "reconnect-error".
            reason = type == "session-expired" ? "session-expired" : "reconnect-error";
        }
        // If the timer or a close has already failed this attempt, the next one is under way and a
        // late refusal must not end it.
        if (!pending->exchange(false)) return;
        Logger::log(LogLevel::Basic, "Signaling", "Reconnect rejected by server: %s — firing reconnect-failed", reason.c_str());
        giveUp(reason);
        trial->resetCallbacks();
        trial->close();
    }
}
