// The shared system-sound capture: targets, the audio datagram fan-out, and the recording of the
// system-audio source with its bounded start, 48 kHz conversion and 20 ms Opus frames.
#include "media/audio_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "base/logger.h"
#include "media/opus_codec.h"
#include "media/pcm_resampler.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/system_audio_source.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"

namespace {

constexpr const char* kTargetsTag = "AudioCapture";
constexpr const char* kCaptureTag = "SystemAudioCapture";
// Opus never needs more for one 20 ms frame at these rates.
constexpr int kMaxPacketBytes = 4000;

// One warning per process about a source that delivers another rate than asked for.
std::atomic<bool> g_rateWarned{false};

double monotonicMs() { return quorvin::platform::clock().mediaMs(); }

}  // namespace

// ---- Targets ------------------------------------------------------------------------------

void AudioCapture::addTarget(const std::string& sessionId, quorvin::AsyncFrameSender* sender) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto same = [&](const AudioTarget& t) { return t.id == sessionId; };
    if (std::any_of(targets_.begin(), targets_.end(), same)) return;
    targets_.push_back(AudioTarget{sessionId, nullptr, sender, nullptr, nullptr, nullptr});
    Logger::log(LogLevel::Basic, kTargetsTag, "addTarget: %s (queued, total=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

void AudioCapture::addTarget(const std::string& sessionId, std::shared_ptr<const void> keepAlive,
                             quorvin::AsyncFrameSender* sender, const std::atomic<bool>* removed) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto same = [&](const AudioTarget& t) { return t.id == sessionId; };
    if (std::any_of(targets_.begin(), targets_.end(), same)) return;
    targets_.push_back(AudioTarget{sessionId, nullptr, sender, std::move(keepAlive), removed, nullptr});
    Logger::log(LogLevel::Basic, kTargetsTag, "addTarget: %s (queued, total=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

void AudioCapture::addTarget(const std::string& sessionId, quorvin::UdpFecState* state) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto same = [&](const AudioTarget& t) { return t.id == sessionId; };
    if (std::any_of(targets_.begin(), targets_.end(), same)) return;
    targets_.push_back(AudioTarget{sessionId, state, nullptr, nullptr, nullptr,
                                   std::make_shared<quorvin::TargetSealer>(quorvin::SealStream::Audio)});
    Logger::log(LogLevel::Basic, kTargetsTag, "addTarget: %s (direct, total=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

void AudioCapture::removeTarget(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    auto it = std::find_if(targets_.begin(), targets_.end(), [&](const AudioTarget& t) { return t.id == sessionId; });
    if (it == targets_.end()) return;
    targets_.erase(it);
    Logger::log(LogLevel::Basic, kTargetsTag, "removeTarget: %s (remaining=%d)", sessionId.c_str(),
                static_cast<int>(targets_.size()));
}

void AudioCapture::clearTargets() {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    targets_.clear();
    Logger::log(LogLevel::Basic, kTargetsTag, "clearTargets");
}

bool AudioCapture::hasTargets() const {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    return !targets_.empty();
}

size_t AudioCapture::targetCount() const {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    return targets_.size();
}

std::vector<std::string> AudioCapture::targetIds() const {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    std::vector<std::string> ids;
    ids.reserve(targets_.size());
    for (const auto& t : targets_) ids.push_back(t.id);
    return ids;
}

// ---- Fan-out ------------------------------------------------------------------------------

namespace {

// A direct target is served only with a socket, a destination, a payload that fits one
// datagram and no bandwidth probe owning the link.
void sendDirect(quorvin::UdpFecState& state, quorvin::TargetSealer& sealer, uint16_t seq, const uint8_t* opus,
                uint32_t len) {
    const int fd = state.socket.load();
    if (fd < 0 || !state.hasDestination.load() || state.probeActive.load()) return;
    if (len < 1 || len > quorvin::kMaxAudioPayloadBytes) return;
    const sockaddr_in destination = state.destination();
    if (destination.sin_port == 0) return;
    const auto plain = quorvin::buildAudioDatagram(seq, monotonicMs(), std::span<const uint8_t>(opus, len));
    if (plain.empty()) return;
    // Sealed under the route's key, or not sent at all.
    const auto datagram = sealer.seal(state, plain);
    if (datagram.empty()) return;
    ssize_t sent;
    do {
        sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    } while (sent < 0 && errno == EINTR);
    // Only what reached the socket counts: a refused or would-block send is not traffic.
    if (sent == static_cast<ssize_t>(datagram.size())) {
        // The media bytes, as the frame sender counts them (the seal is not traffic of the stream).
        state.bytesSent.fetch_add(plain.size(), std::memory_order_relaxed);
        state.datagramsSent.fetch_add(1, std::memory_order_relaxed);
    } else {
        state.sendErrors.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void AudioCapture::sendToAllTargets(const uint8_t* opus, uint32_t len) {
    const uint16_t seq = audioSeq_.fetch_add(1);
    std::lock_guard<std::mutex> lock(targetsMutex_);
    std::vector<uint8_t> queued;  // built once, copied to every queued target
    for (const auto& target : targets_) {
        // The owner removed this target: its sender reaches no viewer any more.
        if (target.removed && target.removed->load()) continue;
        if (target.sender) {
            if (queued.empty()) {
                queued = quorvin::buildAudioDatagram(seq, monotonicMs(), std::span<const uint8_t>(opus, len));
                if (queued.empty()) return;  // no packet, or one that cannot fit a datagram
            }
            target.sender->enqueueAudio(queued);
        } else if (target.state && target.sealer) {
            sendDirect(*target.state, *target.sealer, seq, opus, len);
        }
    }
}

// ---- The system-sound capture -------------------------------------------------------------

// What the recording's chunk handler works on. `pcmMutex` guards the encoder, the buffers, the
// resampler and the tap. `owner` is valid while `active`: the owner stops the recording (after
// which no handler runs) before it goes away.
struct SystemAudioCapture::Core {
    explicit Core(SystemAudioCapture* o) : owner(o) {}

    SystemAudioCapture* const owner;
    std::atomic<bool> active{false};
    std::mutex pcmMutex;
    std::unique_ptr<quorvin::media::OpusFrameEncoder> encoder;
    std::vector<float> stereo;     // this chunk as stereo, at the source's rate
    std::vector<float> pcmBuffer;  // 48 kHz stereo not yet encoded
    quorvin::media::StereoResampler resampler;
    PcmTap pcmTap;

    void encodeChunk(const float* pcm, uint32_t frames, const quorvin::platform::AudioFormat& format);
};

void SystemAudioCapture::Core::encodeChunk(const float* pcm, uint32_t frames, const quorvin::platform::AudioFormat& format) {
    if (!active.load() || !pcm || frames == 0 || format.channels < 1) return;
    if (format.sampleRate != kSampleRate && !g_rateWarned.exchange(true))
        Logger::log(LogLevel::Basic, kCaptureTag, "WARNING: audio sampleRate=%d but Opus expects %d! Resampling.",
                    format.sampleRate, kSampleRate);
    std::lock_guard<std::mutex> lock(pcmMutex);
    if (!encoder) return;
    // Stereo from the first two channels; mono is doubled.
    const size_t channels = static_cast<size_t>(format.channels);
    stereo.resize(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float left = pcm[i * channels];
        stereo[i * 2] = left;
        stereo[i * 2 + 1] = channels >= 2 ? pcm[i * channels + 1] : left;
    }
    resampler.setRates(format.sampleRate, kSampleRate);
    resampler.process(stereo.data(), frames, pcmBuffer);

    constexpr size_t kFrameFloats = static_cast<size_t>(kFrameSamples) * kChannels;
    size_t consumed = 0;
    uint8_t packet[kMaxPacketBytes];
    while (pcmBuffer.size() - consumed >= kFrameFloats) {
        const float* frame = pcmBuffer.data() + consumed;
        if (pcmTap) pcmTap(frame, kFrameSamples);
        const int len = encoder->encode(frame, kFrameSamples, packet, kMaxPacketBytes);
        if (len > 0) owner->sendToAllTargets(packet, static_cast<uint32_t>(len));
        consumed += kFrameFloats;
    }
    pcmBuffer.erase(pcmBuffer.begin(), pcmBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
}

// One start's rendezvous between the waiting owner, the source's completion and the give-up
// timer. Shared by all three; after `cancelled` the completion only stops what it was handed.
struct SystemAudioCapture::StartAttempt {
    std::mutex mutex;
    std::condition_variable cv;
    bool completed = false;
    bool timedOut = false;
    bool cancelled = false;
    std::unique_ptr<quorvin::platform::AudioRecording> recording;
    std::string error;
};

SystemAudioCapture::SystemAudioCapture() : core_(std::make_shared<Core>(this)) {}

SystemAudioCapture::~SystemAudioCapture() {
    stop();
    std::lock_guard<std::mutex> lock(core_->pcmMutex);
    core_->pcmTap = nullptr;
}

bool SystemAudioCapture::start(const std::string&) { return start(); }

bool SystemAudioCapture::start() {
    if (running_.load()) return true;

    int err = 0;
    auto encoder = quorvin::media::OpusFrameEncoder::create(
        quorvin::media::OpusEncoderSettings{kSampleRate, kChannels, kBitrateBps, 5}, &err);
    if (!encoder) {
        Logger::log(LogLevel::Basic, kCaptureTag, "opus_encoder_create failed: %d", err);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(core_->pcmMutex);
        core_->encoder = std::move(encoder);
        core_->pcmBuffer.clear();
        core_->resampler.reset();
    }

    auto attempt = std::make_shared<StartAttempt>();
    std::weak_ptr<StartAttempt> weakAttempt = attempt;
    // The give-up timer first, so that the bound counts from the request.
    auto giveUp = quorvin::platform::after(kStartTimeoutMs, quorvin::platform::inlineQueue(), [weakAttempt] {
        if (auto a = weakAttempt.lock()) {
            std::lock_guard<std::mutex> lock(a->mutex);
            a->timedOut = true;
            a->cv.notify_all();
        }
    });

    quorvin::platform::AudioRecordingRequest request;
    request.format = quorvin::platform::AudioFormat{kSampleRate, kChannels};  // the server converts
    request.excludeOwnSound = true;
    std::weak_ptr<Core> weakCore = core_;
    // Chunks of a recording this start gave up on reach nothing.
    request.onChunk = [weakCore, attempt](const float* pcm, uint32_t frames, const quorvin::platform::AudioFormat& f) {
        {
            std::lock_guard<std::mutex> lock(attempt->mutex);
            if (attempt->cancelled) return;
        }
        if (auto core = weakCore.lock()) core->encodeChunk(pcm, frames, f);
    };
    // The completion may come after the owner gave up, or after the owner is gone: then it only
    // stops the recording it was handed.
    auto onStarted = [attempt](std::unique_ptr<quorvin::platform::AudioRecording> recording, const std::string& error) {
        std::unique_lock<std::mutex> lock(attempt->mutex);
        if (attempt->cancelled) {
            lock.unlock();
            if (recording) {
                recording->stop();
                Logger::log(LogLevel::Basic, kCaptureTag, "late start completion: recording stopped");
            }
            return;
        }
        attempt->recording = std::move(recording);
        attempt->error = error;
        attempt->completed = true;
        attempt->cv.notify_all();
    };
    quorvin::platform::systemAudioSource()->startRecording(std::move(request), std::move(onStarted));

    std::unique_ptr<quorvin::platform::AudioRecording> recording;
    std::string error;
    {
        std::unique_lock<std::mutex> lock(attempt->mutex);
        attempt->cv.wait(lock, [&] { return attempt->completed || attempt->timedOut; });
        if (!attempt->completed) {
            attempt->cancelled = true;
            error = "no answer within 5 s";
        } else {
            recording = std::move(attempt->recording);
            error = attempt->error;
        }
    }
    giveUp.cancel();

    if (!recording) {
        Logger::log(LogLevel::Basic, kCaptureTag, "start failed: %s", error.empty() ? "unknown" : error.c_str());
        std::lock_guard<std::mutex> lock(core_->pcmMutex);
        core_->encoder.reset();
        core_->pcmBuffer.clear();
        return false;
    }
    recording_ = std::move(recording);
    core_->active.store(true);
    running_.store(true);
    Logger::log(LogLevel::Basic, kCaptureTag, "started: %dHz %dch, Opus %dkbps (%s)", kSampleRate, kChannels,
                kBitrateBps / 1000, recording_->describe().c_str());
    return true;
}

void SystemAudioCapture::stop() {
    if (!running_.exchange(false)) return;
    core_->active.store(false);
    // No lock of ours is held here: a chunk in progress finishes, then no handler runs.
    if (recording_) recording_->stop();
    recording_.reset();
    {
        std::lock_guard<std::mutex> lock(core_->pcmMutex);
        core_->encoder.reset();
        core_->pcmBuffer.clear();
    }
    Logger::log(LogLevel::Basic, kCaptureTag, "stopped");
}

void SystemAudioCapture::setPcmTap(PcmTap tap) {
    std::lock_guard<std::mutex> lock(core_->pcmMutex);
    core_->pcmTap = std::move(tap);
}
