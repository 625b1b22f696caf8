// Helpers for the host cursor tests: a reach into the controller's tracking poll and sampler,
// a scripted pointer and desktop, and a viewer end of a loopback peer connection that records
// every "input", "control-recovery" and "cursor-shape" message and assembles the bitmaps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_controller.h"
#include "input/cursor_model.h"
#include "platform/cursor_source.h"
#include "platform/display_inventory.h"
#include "signaling/datachannel_manager.h"
#include "signaling/test_datachannel_support.h"

// Drives a controller's cursor tracking from the test's own thread and records what a viewer
// receives over a loopback connection. A test waits for the connection to open, moves the host end
// into a session, then samples and polls; the JSON and binary messages come back through the
// viewer's callbacks. Those callbacks append to lists under one mutex and wake the waiting test,
// while shape messages also pass through an assembler that turns a header and its bytes into
// finished bitmaps. The relay carries the offer, answer and candidates between the two ends.
class CursorTrackingTestPeer {
public:
    static void poll(HostController& c) { c.cursor.pollOnce(); }
    static void start(HostController& c) { c.cursor.start(); }
    static void stop(HostController& c) { c.cursor.stop(); }
    static void resync(HostController& c, const std::string& id, const std::string& reason) {
        c.cursor.resync(id, reason);
    }
    // Samples now, on the calling thread, and keeps the polls' own requests from running
    // beside it (a request finds one in flight and returns).
    static void sampleNow(HostController& c) {
        // A reference into the tracker's live state, so the writes below are what its next polls
        // see.
        auto& st = c.cursor.state();
        st.sampleInFlight.store(true);
        // fetch_add returns the old value, so one is added to get the number just claimed: with
        // the counter at 0, the sample carries 1 and the counter reads 1.
        c.cursor.sampleNow(st.sampleRequestSeq.fetch_add(1) + 1, 1.0);
        // Raised again because the sample may have lowered it, which would let the next poll
        // request one of its own.
        st.sampleInFlight.store(true);
    }
    static void holdSamples(HostController& c) { c.cursor.state().sampleInFlight.store(true); }
    static uint64_t polls(HostController& c) { return c.cursor.state().polls.load(); }
    static void onDisplayListChanged(HostController& c) { c.cursor.onDisplayListChanged(); }
};

namespace quorvin::test {

// What the viewer end received, in arrival order per channel.
class CursorViewerEnd {
public:
    struct Shape {
        int display = -1;
        cursor_shape::CommittedShape shape;
    };

    CursorViewerEnd() {
        // The override is static, not per manager, so it is in place before either end is built
        // and is removed in the destructor.
        DataChannelManager::overrideIceConfiguration(loopbackConfiguration());
        host_ = std::make_unique<DataChannelManager>(true);
        viewer_ = std::make_unique<DataChannelManager>(false);
        viewer_->onInputMessage = [this](const nlohmann::json& j) { add(input_, j); };
        viewer_->onControlMessage = [this](const nlohmann::json& j) { add(control_, j); };
        // Recording and assembling happen under one lock, so a test woken here sees the message
        // and its effect together.
        viewer_->onCursorShapeMessage = [this](const nlohmann::json& j) {
            std::lock_guard<std::mutex> lock(mutex_);
            shapeMessages_.push_back(j);
            if (assembler_.onJsonMessage(j) == cursor_shape::kRejected) ++rejected_;
            cv_.notify_all();
        };
        viewer_->onCursorShapeData = [this](const DataChannelManager::bytes& b) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read before the bytes go in, so a finished bitmap is filed under the display its
            // transfer was for, whatever the assembler does to its index on completion.
            const int display = assembler_.displayIndex();
            const int32_t r = assembler_.onBinaryMessage(reinterpret_cast<const uint8_t*>(b.data()), b.size());
            if (r == cursor_shape::kRejected) ++rejected_;
            if (r == cursor_shape::kComplete) shapes_.push_back({display, assembler_.takeCompleted()});
            ++binaries_;
            cv_.notify_all();
        };
        // The text is captured by value because the callback's reference need not outlive the
        // call, while the posted work runs on its own schedule.
        host_->onLocalSdp = [this](const std::string& sdp) { relay_.post([this, sdp] { viewer_->handleOffer(sdp); }); };
        viewer_->onLocalSdp = [this](const std::string& sdp) { relay_.post([this, sdp] { host_->handleAnswer(sdp); }); };
        host_->onLocalIceCandidate = [this](const std::string& text) {
            relay_.post([this, text] {
                auto j = nlohmann::json::parse(text);
                viewer_->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer_->onLocalIceCandidate = [this](const std::string& text) {
            relay_.post([this, text] {
                auto j = nlohmann::json::parse(text);
                host_->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        // The host makes the offer, so the viewer is initialised first and is ready to answer it.
        viewer_->init();
        host_->init();
    }
    ~CursorViewerEnd() {
        // Null once takeHostEnd has run; closing that end is then up to the session that owns it.
        if (host_) host_->close();
        viewer_->close();
        relay_.stop();
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    // Connected, with the host's "cursor-shape" and "control-recovery" channels open.
    bool waitOpen() {
        return waitUntil([&] { return host_ && host_->isConnected() && host_->isCursorShapeChannelOpen(); });
    }
    // Call this only after waitOpen has succeeded, as the answer and the viewer's candidates reach
    // the host through this pointer. Afterwards waitOpen can no longer succeed.
    std::unique_ptr<DataChannelManager> takeHostEnd() { return std::move(host_); }

    // Returns a snapshot, so a test can walk it while further messages arrive.
    std::vector<nlohmann::json> input() const { return copy(input_); }
    std::vector<nlohmann::json> control() const { return copy(control_); }
    std::vector<nlohmann::json> shapeMessages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shapeMessages_;
    }
    std::vector<Shape> shapes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shapes_;
    }
    int rejected() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rejected_;
    }
    // Waits until the input channel has delivered `n` messages of `type`.
    bool waitInput(size_t n, const std::string& type = "remote-cursor") { return waitCount(input_, n, type); }
    bool waitControl(size_t n, const std::string& type) { return waitCount(control_, n, type); }
    // Counts are totals since construction and nothing is consumed: after waitShapes(2), two
    // further bitmaps are awaited with waitShapes(4). False means the timeout passed first.
    bool waitShapes(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kEventTimeout, [&] { return shapes_.size() >= n; });
    }
    // Waits until some input message, or some assembled bitmap, satisfies `pred`.
    bool waitInputWhere(const std::function<bool(const nlohmann::json&)>& pred,
                        std::chrono::milliseconds timeout = kEventTimeout) {
        // The predicate runs with this mutex held, so it must not call the accessors of this
        // class, which lock it again.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& m : input_)
                if (pred(m)) return true;
            return false;
        });
    }
    bool waitShapeWhere(const std::function<bool(const Shape&)>& pred,
                        std::chrono::milliseconds timeout = kEventTimeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& s : shapes_)
                if (pred(s)) return true;
            return false;
        });
    }
    // The `n`-th (from 0) input message of `type`.
    nlohmann::json inputOf(size_t n, const std::string& type = "remote-cursor") const {
        size_t seen = 0;
        for (const auto& m : input()) {
            // The counter moves only on a matching type: with n = 1 the first match is passed over
            // and the second returned. Too few matches give a null value.
            if (m.value("type", "") == type && seen++ == n) return m;
        }
        return {};
    }

private:
    // Takes the list by reference and locks before touching it, so callers name the member without
    // holding the mutex.
    void add(std::vector<nlohmann::json>& list, const nlohmann::json& j) {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(j);
        cv_.notify_all();
    }
    std::vector<nlohmann::json> copy(const std::vector<nlohmann::json>& list) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list;
    }
    bool waitCount(const std::vector<nlohmann::json>& list, size_t n, const std::string& type) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kEventTimeout, [&] {
            size_t count = 0;
            // The comparison adds 0 or 1, and a message without a type counts as an empty one
            // rather than throwing.
            for (const auto& m : list) count += m.value("type", "") == type;
            return count >= n;
        });
    }

    // Declared before both managers so that it is destroyed after them, as their callbacks post to
    // it.
    Relay relay_;
    std::unique_ptr<DataChannelManager> host_;
    std::unique_ptr<DataChannelManager> viewer_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> input_, control_, shapeMessages_;
    std::vector<Shape> shapes_;
    // Guarded by the mutex like the lists, since both shape callbacks feed it.
    cursor_shape::Assembler assembler_;
    int rejected_ = 0;
    int binaries_ = 0;
};

}  // namespace quorvin::test
