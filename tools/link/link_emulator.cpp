// The forwarding thread: it reads what arrived (in bounded batches), offers each datagram to
// its direction, applies schedule steps as they fall due and sends what has become due, then
// sleeps in poll until the next arrival, delivery or step.
#include "tools/link/link_emulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/swallowed_exception.h"

namespace quorvin::link {

namespace {

// Bounded work per wake-up, so a flood in one direction still lets due datagrams leave.
constexpr int kBatch = 64;
// The longest sleep without an event: schedule steps and observers are checked this often.
constexpr int kIdlePollMs = 5;

int64_t nowUs() { return quorvin::platform::clock().steadyUs(); }

sockaddr_in loopbackAt(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// One seed feeds all three generators through different arithmetic, so the same seed, arrivals and
// conditions repeat the same draws. Any failure below leaves fd_ at -1 and starts no thread, which
// callers see through ok().
LinkEmulator::LinkEmulator(uint32_t seed)
    : forward_(seed), back_(seed * 2654435761u + 1), backMessages_(seed * 2246822519u + 3) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    // On every address, as a viewer's own socket is: a viewer reports its interface address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    // The port was left at 0, so bind lets the kernel pick a free one and getsockname reads it
    // back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    // Room for a whole queue's worth of bursts: the emulator, not the kernel, decides losses.
    const int buffer = 8 * 1024 * 1024;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
    // fd_ and port_ are set before the thread starts and do not change while it runs, so it reads
    // them without the lock.
    thread_ = std::thread([this] { run(); });
}

// The order matters: the flag ends the loop, join waits for the pass in progress, and only then is
// the descriptor closed, since the thread uses it until then. Whatever is not yet due is
// discarded. A callback must not destroy the emulator, because the forwarding thread cannot join
// itself.
LinkEmulator::~LinkEmulator() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void LinkEmulator::setForward(const LinkConditions& conditions) {
    std::lock_guard<std::mutex> lock(mutex_);
    forward_.setConditions(conditions);
}

void LinkEmulator::setBack(const LinkConditions& conditions) {
    std::lock_guard<std::mutex> lock(mutex_);
    back_.setConditions(conditions);
    backMessages_.setConditions(conditions);
}

void LinkEmulator::carryBack(size_t size, std::function<void()> deliver, int64_t extraDelayUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const LinkDirection::Admission a = backMessages_.admit(size, nowUs());
    if (!a.delivered) return;
    // Added after admission, so the extra delay takes no room in the queue and escapes the
    // in-order rule: a later message with a smaller extra delay can overtake this one. A negative
    // value counts as 0.
    const int64_t at = a.atUs + std::max<int64_t>(0, extraDelayUs);
    // A duplicate makes `deliver` run twice. Its copy must be stored before the next line moves
    // the original away.
    if (a.duplicate) messagesDue_.emplace(at, deliver);
    messagesDue_.emplace(at, std::move(deliver));
}

int64_t LinkEmulator::forwardDelayUs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forward_.conditions().delayUs;
}

LinkCounters LinkEmulator::backMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backMessages_.counters();
}

void LinkEmulator::startSchedule(LinkSchedule schedule) {
    std::lock_guard<std::mutex> lock(mutex_);
    schedule_ = std::move(schedule);
    scheduleStartUs_ = nowUs();
}

// The thread calls a copy it took under the lock, so the previous observer may still be running
// just after this returns.
void LinkEmulator::setStepObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    stepObserver_ = std::move(observer);
}

LinkCounters LinkEmulator::forward() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forward_.counters();
}

LinkCounters LinkEmulator::back() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return back_.counters();
}

int64_t LinkEmulator::forwardQueueDelayUs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forward_.queueDelayUs(nowUs());
}

// The mutex is not recursive, so the sum is made here rather than through the two public getters.
// A backlog of 3,000 µs and a delay of 20,000 µs give 23,000; jitter and the datagram's own
// sending time are left out.
int64_t LinkEmulator::forwardPathDelayUs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forward_.queueDelayUs(nowUs()) + forward_.conditions().delayUs;
}

void LinkEmulator::sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// The Binding Success Response carries the emulator's own endpoint on loopback (XOR-MAPPED-ADDRESS).
bool LinkEmulator::answerStun(const uint8_t* r, size_t size, const sockaddr_in& from) {
    // The size test comes first because the bytes after it are read unconditionally. Type 0x0001
    // and the magic cookie together mark a Binding Request.
    if (size < 20 || r[0] != 0x00 || r[1] != 0x01 || r[4] != 0x21 || r[5] != 0x12 || r[6] != 0xA4 || r[7] != 0x42)
        return false;
    std::vector<uint8_t> out;
    out.reserve(32);
    // The length field counts what follows the 20-byte header: a 4-byte attribute header and 8
    // bytes of value, 12 in all.
    out.assign({0x01, 0x01, 0x00, 12});
    out.insert(out.end(), r + 4, r + 20);  // cookie, transaction id
    const uint16_t port = port_ ^ 0x2112;
    const uint32_t address = INADDR_LOOPBACK ^ 0x2112A442u;
    out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port), static_cast<uint8_t>(address >> 24),
                           static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                           static_cast<uint8_t>(address)});
    sendTo(from, out);
    ++stunAnswered_;
    return true;
}

void LinkEmulator::receiveBatch(int64_t now) {
    uint8_t buffer[2048];
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The socket does not block, so -1 normally means nothing is left to read. An empty
        // datagram also ends the batch; what is behind it waits for the next wake-up.
        if (n <= 0) return;
        const auto size = static_cast<size_t>(n);
        // Answered before the sender is classified, so a Binding Request from either side skips
        // the link's conditions and cannot set host_.
        if (answerStun(buffer, size, from)) continue;
        std::vector<uint8_t> bytes(buffer, buffer + size);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ntohs(from.sin_port) == viewerPort_.load()) {
            back_.offer(std::move(bytes), now);
            continue;
        }
        // The first sender stays the host for good; datagrams from others still go forward, but
        // the way back leads only to the first.
        if (!host_) host_ = from;
        forward_.offer(std::move(bytes), now);
    }
}

// Everything due is moved out under the lock, then sent or called without it. Callbacks may
// therefore call members such as carryBack() without deadlock, and slow work does not hold up
// other threads.
void LinkEmulator::deliverDue(int64_t now) {
    std::vector<std::vector<uint8_t>> toViewer, toHost;
    std::vector<std::function<void()>> messages;
    std::vector<std::string> steps;
    std::optional<sockaddr_in> host;
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scheduleStartUs_ >= 0) {
            steps = schedule_.apply(now - scheduleStartUs_, forward_, back_);
            // A step changes only the two datagram directions, so the messages' direction copies
            // back_ afterwards. After a forward-only step the copy changes nothing, as the two
            // were already equal.
            if (!steps.empty()) backMessages_.setConditions(back_.conditions());
        }
        toViewer = forward_.takeDue(now);
        toHost = back_.takeDue(now);
        for (auto it = messagesDue_.begin(); it != messagesDue_.end() && it->first <= now;) {
            messages.push_back(std::move(it->second));
            it = messagesDue_.erase(it);
        }
        host = host_;
        if (!steps.empty()) observer = stepObserver_;
    }
    // With no viewer port set, due datagrams are discarded here, although the direction has
    // already counted them as delivered.
    if (const uint16_t viewer = viewerPort_.load(); viewer != 0) {
        const sockaddr_in to = loopbackAt(viewer);
        for (const auto& bytes : toViewer) sendTo(to, bytes);
    }
    if (host) {
        for (const auto& bytes : toHost) sendTo(*host, bytes);
    }
    for (auto& deliver : messages) {
        // The carried work belongs to the caller; nothing it throws may end this thread.
        try {
            deliver();
        } catch (...) {
            quorvin::logSwallowed("LinkEmulator", "carried-message");
        }
    }
    if (observer) {
        for (const std::string& label : steps) observer(label);
    }
}

// Picks the earliest event, capped by the idle limit. At now = 1,000,000 with a datagram due at
// 1,002,400 it returns 2,400; for something overdue it returns 0, so the poll does not sleep.
int64_t LinkEmulator::pollTimeoutUs(int64_t now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t next = now + kIdlePollMs * 1000;
    if (const auto due = forward_.nextDueUs()) next = std::min(next, *due);
    if (const auto due = back_.nextDueUs()) next = std::min(next, *due);
    if (!messagesDue_.empty()) next = std::min(next, messagesDue_.begin()->first);
    if (const auto step = schedule_.nextStepUs(); step && scheduleStartUs_ >= 0)
        next = std::min(next, scheduleStartUs_ + *step);
    return std::max<int64_t>(0, next - now);
}

void LinkEmulator::run() {
    while (running_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // Microsecond waits: a 5 Mbit/s bottleneck sends a full datagram every 2 ms.
        const int64_t waitUs = pollTimeoutUs(nowUs());
        const timespec wait{static_cast<time_t>(waitUs / 1'000'000), static_cast<long>(waitUs % 1'000'000) * 1000};
        (void)::ppoll(&p, 1, &wait, nullptr);
        const int64_t now = nowUs();
        if (p.revents & POLLIN) receiveBatch(now);
        // The clock is read again because the batch took time, and datagrams may have fallen due
        // meanwhile.
        deliverDue(nowUs());
    }
}

}  // namespace quorvin::link
