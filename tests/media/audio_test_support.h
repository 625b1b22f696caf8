// Helpers of the sound tests: tone generation and measurement (frequency by zero crossings,
// level, single-frequency power), Opus packets, a loopback receiver of media datagrams, one
// viewer target (send state + sender), and bounded waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/media_seal_support.h"
#include "media/opus_codec.h"
#include "transport/frame_sender.h"

namespace quorvin::test::audio {

constexpr double kPi = 3.14159265358979323846;

// Waits for `done`, bounded generously for a loaded two-core machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// `frames` frames of a sine of `channels` equal channels, continuing from frame `start`.
inline std::vector<float> sine(double hz, double amplitude, int rate, int channels, size_t frames, size_t start = 0) {
    std::vector<float> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(start + i) / rate));
        for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
    }
    return out;
}

// One channel of interleaved samples.
inline std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel) {
    std::vector<float> out;
    out.reserve(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

// Frequency from the rising zero crossings, placed between samples by linear interpolation.
inline double zeroCrossingHz(const std::vector<float>& mono, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2 || last <= first) return 0;
    return (crossings - 1) * rate / (last - first);
}

// Frequency from the median time between rising zero crossings: a pitch error moves every
// period, while a short gap in the sound (a late wake-up on a loaded machine) moves only a few.
inline double medianPeriodHz(const std::vector<float>& mono, int rate) {
    std::vector<double> periods;
    double previous = -1;
    for (size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
            if (previous >= 0) periods.push_back(t - previous);
            previous = t;
        }
    }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

inline double rms(const std::vector<float>& mono) {
    if (mono.empty()) return 0;
    double sum = 0;
    for (float v : mono) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(mono.size()));
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the `hz` component (Goertzel), comparable between frequencies of one window.
inline double toneAmplitude(const std::vector<float>& mono, double hz, int rate) {
    const double w = 2.0 * kPi * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : mono) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(mono.size());
}

// 20 ms Opus packets of a continuous 48 kHz stereo sine.
class PacketMaker {
public:
    explicit PacketMaker(double hz = 1000.0) : hz_(hz) {
        int err = 0;
        encoder_ = media::OpusFrameEncoder::create(media::OpusEncoderSettings{}, &err);
    }
    std::vector<uint8_t> next() {
        const auto pcm = sine(hz_, 0.5, 48000, 2, 960, position_);
        position_ += 960;
        std::vector<uint8_t> packet(4000);
        const int len = encoder_ ? encoder_->encode(pcm.data(), 960, packet.data(), 4000) : 0;
        packet.resize(len > 0 ? static_cast<size_t>(len) : 0);
        return packet;
    }

private:
    double hz_;
    size_t position_ = 0;
    std::unique_ptr<media::OpusFrameEncoder> encoder_;
};

// A UDP socket on 127.0.0.1 whose thread collects (or hands on) every datagram.
class LoopbackReceiver {
public:
    using Handler = std::function<void(const std::vector<uint8_t>&)>;
    explicit LoopbackReceiver(Handler handler = nullptr) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        const int big = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::vector<uint8_t>> datagrams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    void loop() {
        std::vector<uint8_t> buf(2048);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            for (int i = 0; i < 64; ++i) {
                const ssize_t r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (r < 0) break;
                // What opens under the test key is kept as the host wrote it; anything else
                // (a test's plain marker) as it came.
                const std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(r));
                auto opened = opener_.open(wire);
                std::vector<uint8_t> d = opened ? std::move(*opened) : std::vector<uint8_t>(wire.begin(), wire.end());
                if (handler_) handler_(d);
                std::lock_guard<std::mutex> lock(mutex_);
                ++count_;
                if (!handler_) datagrams_.push_back(std::move(d));
            }
        }
    }

    Handler handler_;
    Opener opener_{testMediaKey()};  // reader thread
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> datagrams_;
    size_t count_ = 0;
};

// One viewer's media target: its send state and sender, aimed at a loopback receiver. The
// sender is declared after the state, so it stops before the state goes.
struct SenderTarget {
    explicit SenderTarget(uint16_t port) {
        uint16_t local = 0;
        state.socket = openMediaSocket(&local);
        state.setSealing(testHostSealing());
        state.setDestination("127.0.0.1", port);
        sender.start(&state);
    }
    ~SenderTarget() {
        sender.stop();
        const int fd = state.socket.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    UdpFecState state;
    AsyncFrameSender sender;
};

}  // namespace quorvin::test::audio
