// Shared pieces of the capture-engine tests: a scripted display and synthetic screen installed for
// a test, a loopback receiver that reassembles a target's stream with the FEC decoder, and an
// H.264 decoder for the first keyframe.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture_engine.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "transport/fec_decoder.h"
#include "support/media_seal_support.h"
#include "transport/media_datagram.h"

namespace quorvin::test {

// Waits (bounded) for `cond`, polling; never asserts a time.
inline bool waitUntil(const std::function<bool()>& cond, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Installs one display of the given size and a synthetic screen for the test's lifetime.
class SyntheticDesktop {
public:
    SyntheticDesktop(int width, int height, platform::headless::SyntheticScreen::Script script = {})
        : displays(std::make_shared<platform::headless::ScriptedDisplays>()),
          screen(std::make_shared<platform::headless::SyntheticScreen>()) {
        displays->set({platform::headless::makeDisplay(1, width, height)});
        screen->setScript(script);
        platform::installDisplayInventory(displays);
        platform::installScreenSource(screen);
    }
    ~SyntheticDesktop() {
        platform::installScreenSource(nullptr);
        platform::installDisplayInventory(nullptr);
    }
    std::shared_ptr<platform::headless::ScriptedDisplays> displays;
    std::shared_ptr<platform::headless::SyntheticScreen> screen;
};

// A UDP socket on 127.0.0.1 whose thread opens every datagram under the tests' media key, feeds
// each video datagram to an FEC decoder and keeps the frames it completes. A target aimed at it
// with aimTargetAt() seals under that key.
class StreamReceiver {
public:
    StreamReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buf = 8 * 1024 * 1024;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        decoder_.setCallbacks(
            [this](FinalizedFrame&& f) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(std::move(f));
            },
            {}, {});
        thread_ = std::thread([this] { run(); });
    }
    ~StreamReceiver() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    size_t frameCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    std::vector<FinalizedFrame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    uint64_t datagrams() const { return datagrams_.load(); }

private:
    void run() {
        std::vector<uint8_t> buf(2048);
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n > 0) {
                    datagrams_.fetch_add(1);
                    const auto plain = opener_.open(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
                    if (plain && classifyDatagram(*plain) == DatagramKind::Video) decoder_.feedPacket(plain->data(), plain->size());
                }
            }
            decoder_.tick();
        }
    }
    int fd_ = -1;
    int port_ = 0;
    FecDecoder decoder_;
    quorvin::test::Opener opener_{quorvin::test::testMediaKey()};
    std::mutex mutex_;
    std::vector<FinalizedFrame> frames_;
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Keys the target with the tests' media key and aims it at `receiver`.
inline bool aimTargetAt(int captureId, const std::string& target, const StreamReceiver& receiver) {
    return CaptureSetUdpTargetSealing(captureId, target, quorvin::test::testHostSealing()) &&
           CaptureSetUdpTargetAddr(captureId, target, "127.0.0.1", receiver.port());
}

// Decodes one Annex-B access unit to its luma plane (empty on failure).
struct DecodedLuma {
    int width = 0, height = 0;
    std::vector<uint8_t> y;  // width * height
};
inline DecodedLuma decodeLuma(const std::vector<uint8_t>& accessUnit) {
    DecodedLuma out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return out;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && pkt && frame) {
        std::vector<uint8_t> padded(accessUnit);
        padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = static_cast<int>(accessUnit.size());
        bool got = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
        if (!got) {
            avcodec_send_packet(ctx, nullptr);
            got = avcodec_receive_frame(ctx, frame) == 0;
        }
        if (got) {
            out.width = frame->width;
            out.height = frame->height;
            out.y.resize(static_cast<size_t>(out.width) * out.height);
            for (int r = 0; r < out.height; ++r)
                std::copy_n(frame->data[0] + static_cast<size_t>(r) * frame->linesize[0], out.width,
                            out.y.data() + static_cast<size_t>(r) * out.width);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace quorvin::test
