// A user-space network link on 127.0.0.1 for tests and benchmarks: one UDP socket that sits
// between a host's media socket and a viewer's and carries each direction through its own
// LinkDirection (delay, jitter, rate cap and queue, loss, reordering, duplication), with a
// schedule that changes the conditions during a run. The kernel's netem is not available on
// the machines this runs on, so the link lives here.
//
// Addressing, as a relay-like hop: the viewer's port is told (setViewerPort); everything from
// it goes back towards the host, whose address is learned from the first other datagram. A
// STUN Binding Request is answered with the emulator's own endpoint, so a host that asks it
// for its public address announces the emulator, and the viewer hears the emulator as the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "tools/link/link_model.h"

namespace quorvin::link {

// Any thread may call every member; one mutex guards both directions and the schedule, and the
// forwarding thread takes it only between socket calls.
class LinkEmulator {
public:
    explicit LinkEmulator(uint32_t seed);
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    void setViewerPort(uint16_t port) { viewerPort_ = port; }

    // Host towards viewer ("forward") and viewer towards host ("back").
    void setForward(const LinkConditions& conditions);
    void setBack(const LinkConditions& conditions);
    void setBoth(const LinkConditions& conditions) {
        setForward(conditions);
        setBack(conditions);
    }
    // Runs `schedule` from now: its step times count from this call.
    void startSchedule(LinkSchedule schedule);
    // Called on the forwarding thread, outside the lock, with each step's label as it applies.
    void setStepObserver(std::function<void(const std::string&)> observer);

    // Carries something other than a datagram from the viewer towards the host (a message of an
    // unreliable data channel, which does not pass this socket) under the way back's conditions:
    // `deliver` runs on the forwarding thread once its time comes, or never when it is lost.
    // `extraDelayUs` is added to its delay. Its counters are backMessages().
    void carryBack(size_t size, std::function<void()> deliver, int64_t extraDelayUs = 0);
    // The forward direction's current one-way delay.
    int64_t forwardDelayUs() const;

    LinkCounters forward() const;
    LinkCounters backMessages() const;
    LinkCounters back() const;
    // How long a datagram from the host would wait at the forward bottleneck now.
    int64_t forwardQueueDelayUs() const;
    // How long a datagram from the host sent now would take to reach the viewer: the queue
    // ahead of it at the bottleneck and the forward delay.
    int64_t forwardPathDelayUs() const;
    uint64_t stunAnswered() const { return stunAnswered_.load(); }

private:
    void run();
    bool answerStun(const uint8_t* request, size_t size, const sockaddr_in& from);
    void receiveBatch(int64_t nowUs);
    void deliverDue(int64_t nowUs);
    int64_t pollTimeoutUs(int64_t nowUs) const;
    void sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes);

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> viewerPort_{0};
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> stunAnswered_{0};

    mutable std::mutex mutex_;  // guards everything below
    LinkDirection forward_;
    LinkDirection back_;
    LinkDirection backMessages_;  // under back_'s conditions, its own queue and counters
    std::multimap<int64_t, std::function<void()>> messagesDue_;
    LinkSchedule schedule_;
    int64_t scheduleStartUs_ = -1;
    std::optional<sockaddr_in> host_;
    std::function<void(const std::string&)> stepObserver_;

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quorvin::link
