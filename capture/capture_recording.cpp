// The recording of a capture: its state, its video encoder worker, its sound path, and the
// Capture*Recording functions. Slow work (the sound capture's start and stop, the encoder's
// open, the file's close) runs with no capture lock held; the state is put on and taken off
// the capture under the registry lock and the capture's targetsMutex.
#include "capture/capture_recording.h"

#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "base/logger.h"
#include "capture/capture_instance.h"
#include "capture/latest_job_worker.h"
#include "capture/recording_frame_clock.h"
#include "media/aac_encoder.h"
#include "media/audio_capture.h"
#include "media/mp4_journal.h"
#include "media/mp4_muxer.h"
#include "media/mp4_recovery.h"
#include "media/video_encoder.h"

namespace quorvin::capture {
namespace registry {
extern std::mutex g_instancesMutex;
extern std::map<int, std::shared_ptr<CaptureInstance>> g_instances;
std::shared_ptr<CaptureInstance> find(int id);
}  // namespace registry
}  // namespace quorvin::capture

namespace reg = quorvin::capture::registry;
using quorvin::capture::engineLog;

namespace {

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
// A keyframe every 2 s: a player seeks to within 2 s, and a lost keyframe costs at most 2 s.
constexpr uint32_t kKeyframeSeconds = 2;
// The rate factor of the recording's encoder: visually close to lossless for desktop content,
// about a third of the bytes of CRF 18 on text.
constexpr float kRecordingCrf = 21.0f;

// What the video worker, the sound tap and the close share: the file and the sound encoder,
// both only under `mutex`.
struct RecordingCore {
    std::mutex mutex;
    quorvin::media::Mp4Muxer muxer;
    std::unique_ptr<quorvin::media::AacEncoder> aac;
    std::atomic<bool> paused{false};
    int captureId = 0;

    // Sound frames handed to the encoder and packets it gave back (under `mutex`): the capture
    // time of a packet's first frame is counted back from the arrival of the newest chunk.
    uint64_t pcmFramesIn = 0;
    uint64_t packetsOut = 0;

    void takeAudio(const float* pcm, uint32_t frames) {
        if (paused.load()) return;
        const int64_t arrivedNs = quorvin::capture::steadyNs();
        std::lock_guard<std::mutex> lock(mutex);
        if (!aac || !muxer.isOpen()) return;
        pcmFramesIn += frames;
        aac->push(pcm, frames, [this, arrivedNs](const uint8_t* p, uint32_t bytes, uint32_t f) {
            muxer.writeAudio(p, bytes, f, packetCaptureNs(arrivedNs));
            ++packetsOut;
        });
    }

    // The packet about to be written begins, once the priming is skipped, with input frame
    // packetsOut × block − priming.
    int64_t packetCaptureNs(int64_t newestChunkEndNs) const {
        const int64_t block = quorvin::media::AacEncoder::kBlockFrames;
        const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(packetsOut) * block - aac->primingFrames());
        const int64_t behind = static_cast<int64_t>(pcmFramesIn) - first;
        return newestChunkEndNs - behind * 1'000'000'000 / kAudioRate;
    }
};

// A frame the tick handed over, with the tick's time.
struct RecordingJob {
    quorvin::platform::FramePtr frame;
    int64_t tickNs = 0;
};

// The recording's own encoder and the worker that feeds it; remade on attach.
struct RecordingVideo {
    std::unique_ptr<quorvin::media::VideoEncoder> encoder;
    int width = 0, height = 0;
    std::atomic<uint64_t> submitted{0};
    std::atomic<uint64_t> sizeMismatch{0};
    // Sample times sit on the capture's frame grid at the slot of each picture's capture time
    // (worker thread only): a picture whose slot is taken is dropped, so a capture faster than
    // the grid neither runs the video ahead of real time nor away from the sound.
    quorvin::capture::RecordingFrameClock clock{1000.0 / 30};
    std::atomic<uint64_t> slotTaken{0};
    quorvin::capture::LatestJobWorker<RecordingJob> worker;  // last: stopped before the rest goes
};

}  // namespace

struct RecordingState {
    std::string path;
    int captureId = 0;
    std::shared_ptr<RecordingCore> core;
    std::unique_ptr<SystemAudioCapture> audio;  // null: recording without sound
    int64_t startTimeNs = 0;
    std::atomic<bool> active{false};
    // Frames the worker had not started when a newer one came, over every encoder so far.
    std::atomic<uint64_t> dropped{0};
    uint64_t submittedBefore = 0;  // frames of encoders already closed
    // Set once the file holds a keyframe: until then every frame asks for one.
    std::atomic<bool> keyframeInFile{false};
    std::unique_ptr<RecordingVideo> video;  // null while detached or without an encoder

    ~RecordingState() { finish(); }

    void stopVideo() {
        if (!video) return;
        video->worker.stop();
        dropped.fetch_add(video->worker.replaced() + video->slotTaken.load());
        submittedBefore += video->submitted.load();
        video.reset();
    }

    // Stops the sound, drains the encoders into the file and closes it. Idempotent.
    void finish() {
        active.store(false);
        if (audio) {
            audio->setPcmTap(nullptr);
            audio->stop();
            audio.reset();
            engineLog(captureId, "Recording audio stopped");
        }
        stopVideo();
        if (!core) return;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->aac) {
            core->aac->flush([this](const uint8_t* p, uint32_t bytes, uint32_t f) { core->muxer.writeAudio(p, bytes, f); });
            core->aac.reset();
        }
        if (!core->muxer.isOpen()) return;
        auto& m = core->muxer;
        engineLog(captureId,
                  "Recording closing: %zu video frames, %zu audio chunks, %zu audio bytes, %u audio skipped pre-IDR, "
                  "audioDelay=%dms",
                  m.videoSampleCount(), m.audioSampleCount(), m.audioBytesBuffered(), m.audioSkippedPreIdr(),
                  static_cast<int>(m.audioDelayMs()));
        if (m.close()) {
            engineLog(captureId, "Recording stopped");
        } else {
            engineLog(captureId, "Recording stopped; writing %s failed, the file is damaged", path.c_str());
        }
    }
};

void RecordingStateDeleter::operator()(RecordingState* state) const { delete state; }

namespace {

void encodeRecordingFrame(RecordingState& s, RecordingVideo& v, RecordingJob& job) {
    const auto& frame = *job.frame;
    if (frame.width() != v.width || frame.height() != v.height) {
        v.sizeMismatch.fetch_add(1);
        return;
    }
    const std::optional<double> ptsMs = v.clock.stamp(static_cast<double>(job.tickNs - s.startTimeNs) / 1e6);
    if (!ptsMs) {
        v.slotTaken.fetch_add(1);
        return;
    }
    quorvin::media::Nv12Input picture;
    picture.y = frame.y();
    picture.uv = frame.uv();
    picture.strideY = frame.strideY();
    picture.strideUV = frame.strideUV();
    picture.pts = static_cast<int64_t>(v.submitted.fetch_add(1));
    picture.keyframe = !s.keyframeInFile.load();
    const quorvin::media::EncodedUnit unit = v.encoder->encode(picture);
    if (unit.empty() || unit.size > UINT32_MAX) return;
    std::lock_guard<std::mutex> lock(s.core->mutex);
    if (!s.core->muxer.isOpen()) return;
    if (s.core->muxer.writeFrame(unit.data, static_cast<uint32_t>(unit.size), picture.keyframe, *ptsMs) &&
        s.core->muxer.samples().back().keyframe) {
        s.keyframeInFile.store(true);
    }
}

// A fresh encoder for the capture's encode size with its worker running; null (logged) when the
// encoder refuses.
std::unique_ptr<RecordingVideo> makeRecordingVideo(RecordingState& s, int width, int height, uint32_t fps) {
    auto v = std::make_unique<RecordingVideo>();
    v->width = width;
    v->height = height;
    v->clock = quorvin::capture::RecordingFrameClock(1000.0 / (fps ? fps : 30));
    quorvin::media::VideoEncoderConfig config;
    config.width = width;
    config.height = height;
    config.fps = fps ? fps : 30;
    config.crf = kRecordingCrf;
    config.crfMax = 51.0f;
    config.keyintMax = config.fps * kKeyframeSeconds;
    config.quality = true;
    v->encoder = quorvin::media::makeVideoEncoder();
    const auto opened = v->encoder ? v->encoder->open(config) : quorvin::media::VideoEncoderOpenResult{false, "no encoder"};
    if (!opened.ok) {
        engineLog(s.captureId, "Recording video encoder create failed: %s", opened.failedStep);
        return nullptr;
    }
    engineLog(s.captureId, "Recording video encoder: %dx%d CRF %.0f keyframe every %us (independent, quality-optimized)",
              width, height, kRecordingCrf, kKeyframeSeconds);
    RecordingState* state = &s;
    RecordingVideo* video = v.get();
    const int id = s.captureId;
    v->worker.start([state, video](RecordingJob& job) { encodeRecordingFrame(*state, *video, job); },
                    [id] { engineLog(id, "Recording encode threw"); });
    return v;
}

struct CaptureGeometry {
    int width = 0, height = 0;
    uint32_t fps = 30;
};

// Under the registry lock: the capture's encode geometry, marking a start or attach as under
// way. Nothing when the capture is unknown, records, or another start is under way.
std::shared_ptr<quorvin::capture::CaptureInstance> reserveForRecording(int captureId, CaptureGeometry& g) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return nullptr;
    std::lock_guard<std::mutex> tl(inst->targetsMutex);
    if (inst->recording || inst->recordingPending) return nullptr;
    inst->recordingPending = true;
    g.width = static_cast<int>(inst->encodeWidth ? inst->encodeWidth : inst->width);
    g.height = static_cast<int>(inst->encodeHeight ? inst->encodeHeight : inst->height);
    g.fps = inst->fps.load();
    return inst;
}

// Puts the state on the capture and clears the reservation. The state comes back when the
// capture was stopped meanwhile.
RecordingStatePtr installRecording(int captureId, const std::shared_ptr<quorvin::capture::CaptureInstance>& reserved,
                                   RecordingStatePtr state) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    std::lock_guard<std::mutex> tl(reserved->targetsMutex);
    reserved->recordingPending = false;
    if (reg::find(captureId) != reserved || !reserved->running.load()) return state;
    reserved->recording = std::move(state);
    return nullptr;
}

void releaseReservation(const std::shared_ptr<quorvin::capture::CaptureInstance>& reserved) {
    std::lock_guard<std::mutex> tl(reserved->targetsMutex);
    reserved->recordingPending = false;
}

// Starts the independent sound capture with its tap into the AAC encoder; without sound the
// recording is video only.
void startRecordingAudio(RecordingState& s) {
    auto audio = std::make_unique<SystemAudioCapture>();
    if (!audio->start()) {
        engineLog(s.captureId, "Recording audio capture failed — recording without audio");
        return;
    }
    engineLog(s.captureId, "Recording audio capture started (independent loopback)");
    s.audio = std::move(audio);
}

void startRecordingAac(RecordingState& s) {
    std::string why;
    auto aac = quorvin::media::AacEncoder::create(kAudioRate, kAudioChannels, &why);
    if (!aac) {
        engineLog(s.captureId, "AAC encoder create failed: %s", why.c_str());
        return;
    }
    engineLog(s.captureId, "AAC encoder ready (192kbps stereo)");
    {
        std::lock_guard<std::mutex> lock(s.core->mutex);
        s.core->muxer.setAudioPrimingFrames(aac->primingFrames());
        s.core->aac = std::move(aac);
    }
    std::weak_ptr<RecordingCore> weak = s.core;
    s.audio->setPcmTap([weak](const float* pcm, uint32_t frames) {
        if (auto core = weak.lock()) core->takeAudio(pcm, frames);
    });
}

}  // namespace

std::string RecordingFilePath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // A name that is only an extension (".mp4", a hidden file) keeps it and gains ".mp4".
    if (dot == std::string::npos || dot < nameStart || dot == nameStart) return path + ".mp4";
    return path.substr(0, dot) + ".mp4";
}

namespace quorvin::capture {

void offerRecordingFrame(RecordingState& recording, const platform::FramePtr& frame, int64_t tickNs) {
    if (!recording.active.load() || recording.core->paused.load() || !recording.video) return;
    recording.video->worker.submit(RecordingJob{frame, tickNs});
}

}  // namespace quorvin::capture

bool CaptureStartRecording(int captureId, const std::string& requestedPath, RecordingStartFailure* failure) {
    const auto fail = [failure](RecordingStartFailure why) {
        if (failure) *failure = why;
        return false;
    };
    if (failure) *failure = RecordingStartFailure::None;
    CaptureGeometry g;
    auto inst = reserveForRecording(captureId, g);
    if (!inst) return fail(RecordingStartFailure::NoCapture);

    RecordingStatePtr state(new RecordingState);
    state->captureId = captureId;
    state->path = RecordingFilePath(requestedPath);
    state->core = std::make_shared<RecordingCore>();
    state->core->captureId = captureId;

    // The file first: a folder that cannot be written fails at once, not after the sound start.
    auto sink = quorvin::media::openMp4FileSink(state->path);
    if (!sink) {
        engineLog(captureId, "Recording failed to open: %s", state->path.c_str());
        state->core.reset();
        releaseReservation(inst);
        return fail(RecordingStartFailure::FileNotCreated);
    }
    // Without a video encoder nothing would index the file: the recording is given up.
    state->video = makeRecordingVideo(*state, g.width, g.height, g.fps);
    if (!state->video) {
        sink.reset();
        ::unlink(state->path.c_str());
        engineLog(captureId, "Recording not started: no video encoder (%s removed)", state->path.c_str());
        state->core.reset();
        releaseReservation(inst);
        return fail(RecordingStartFailure::NoVideoEncoder);
    }
    startRecordingAudio(*state);
    {
        std::lock_guard<std::mutex> lock(state->core->mutex);
        state->core->muxer.open(std::move(sink), g.width, g.height, state->audio ? kAudioRate : 0,
                                state->audio ? kAudioChannels : 0);
        // What a close would need, kept beside the file: a crash then loses seconds, not all.
        if (!state->core->muxer.keepJournal(quorvin::media::mp4JournalPath(state->path))) {
            engineLog(captureId, "Recording journal could not be created beside %s: a crash would leave it unplayable",
                      state->path.c_str());
        }
    }
    if (state->audio) startRecordingAac(*state);
    state->startTimeNs = quorvin::capture::steadyNs();
    {
        // Pictures are stamped with their capture times since this moment.
        std::lock_guard<std::mutex> lock(state->core->mutex);
        state->core->muxer.setClockOrigin(state->startTimeNs);
    }
    state->active.store(true);
    engineLog(captureId, "Recording started: %s (audio=%s, independent=%s)", state->path.c_str(),
              state->audio ? "yes" : "no", "yes");
    if (auto leftover = installRecording(captureId, inst, std::move(state))) {
        engineLog(captureId, "Recording ended at once: the capture stopped while it started");
        return fail(RecordingStartFailure::CaptureStopped);
    }
    return true;
}

bool CaptureIsRecording(int captureId) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return false;
    std::lock_guard<std::mutex> tl(inst->targetsMutex);
    return inst->recording != nullptr;
}

void CaptureStopRecording(int captureId) {
    RecordingStatePtr state;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto inst = reg::find(captureId);
        if (!inst) return;
        std::lock_guard<std::mutex> tl(inst->targetsMutex);
        state = std::move(inst->recording);
    }
    // The sound stop, the encoder drain and the close run with no capture lock held.
    state.reset();
}

CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int captureId) {
    std::shared_ptr<RecordingCore> core;
    CaptureRecordingTelemetry t;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto inst = reg::find(captureId);
        if (!inst) return {};
        std::lock_guard<std::mutex> tl(inst->targetsMutex);
        if (!inst->recording) return {};
        const RecordingState& s = *inst->recording;
        core = s.core;
        t.active = s.active.load();
        t.videoFramesCaptured = s.submittedBefore + (s.video ? s.video->submitted.load() : 0);
        t.videoFramesDropped =
            s.dropped.load() +
            (s.video ? s.video->worker.replaced() + s.video->sizeMismatch.load() + s.video->slotTaken.load() : 0);
    }
    std::lock_guard<std::mutex> lock(core->mutex);
    t.paused = core->paused.load();
    t.videoSamplesMuxed = static_cast<uint32_t>(core->muxer.videoSampleCount());
    t.audioSamplesMuxed = static_cast<uint32_t>(core->muxer.audioSampleCount());
    t.audioToVideoDelayMs = static_cast<int32_t>(core->muxer.audioDelayMs());
    t.audioSkippedBeforeKeyframe = core->muxer.audioSkippedPreIdr();
    t.writeFailed = core->muxer.ioFailed();
    return t;
}

RecordingStatePtr CaptureDetachRecording(int captureId) {
    RecordingStatePtr state;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto inst = reg::find(captureId);
        if (!inst) return nullptr;
        std::lock_guard<std::mutex> tl(inst->targetsMutex);
        if (!inst->recording) return nullptr;
        state = std::move(inst->recording);
        state->core->paused.store(true);
        state->active.store(false);
    }
    engineLog(captureId, "Recording detached for display switch");
    // The worker may be in a frame: joined with no lock held.
    state->stopVideo();
    return state;
}

bool CaptureAttachRecording(int captureId, RecordingStatePtr state) {
    if (!state) return false;
    CaptureGeometry g;
    auto inst = reserveForRecording(captureId, g);
    if (!inst) {
        engineLog(captureId, "Recording attach refused: no such capture, or it records already; the file is finished");
        return false;
    }
    state->stopVideo();
    state->captureId = captureId;
    state->video = makeRecordingVideo(*state, g.width, g.height, g.fps);
    const bool encoderOk = state->video != nullptr;
    if (!encoderOk) engineLog(captureId, "Recording attach — video encoder reinit FAILED");
    // The next frame is a keyframe even though the file has one: the new encoder starts afresh.
    state->keyframeInFile.store(false);
    {
        std::lock_guard<std::mutex> lock(state->core->mutex);
        if (state->core->aac) state->core->aac->dropBuffered();
    }
    state->active.store(true);
    state->core->paused.store(false);
    engineLog(captureId, "Recording attached: %dx%d (display switch)", g.width, g.height);
    if (installRecording(captureId, inst, std::move(state))) return false;
    return encoderOk;
}

void CaptureCloseRecordingFiles() {
    std::vector<std::pair<int, std::shared_ptr<RecordingCore>>> cores;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        for (const auto& [id, inst] : reg::g_instances) {
            std::lock_guard<std::mutex> tl(inst->targetsMutex);
            if (inst->recording && inst->recording->core) cores.emplace_back(id, inst->recording->core);
        }
    }
    for (const auto& [id, core] : cores) {
        // Under the file's own mutex: a frame or sound packet being written finishes first, and
        // every later one finds the file closed.
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->muxer.isOpen()) continue;
        const bool ok = core->muxer.close();
        engineLog(id, "Recording file closed at exit%s", ok ? "" : "; writing it failed, the file is damaged");
    }
}

size_t RecoverInterruptedRecordings(const std::string& folder) {
    using Outcome = quorvin::media::Mp4RecoveryResult::Outcome;
    std::vector<std::string> journals;
    if (DIR* dir = ::opendir(folder.c_str())) {
        const std::string suffix = std::string(".mp4") + quorvin::media::kMp4JournalSuffix;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                journals.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    std::sort(journals.begin(), journals.end());
    size_t completed = 0;
    for (const std::string& journal : journals) {
        const auto r = quorvin::media::finishInterruptedMp4(journal);
        switch (r.outcome) {
            case Outcome::Completed:
                ++completed;
                Logger::log(LogLevel::Basic, "Capture",
                            "Interrupted recording completed: %s (%.1f s, %zu video frames, %zu audio chunks)",
                            r.mp4Path.c_str(), r.seconds, r.videoSamples, r.audioSamples);
                break;
            case Outcome::InUse:
                break;
            case Outcome::Unusable:
                Logger::log(LogLevel::Basic, "Capture", "Interrupted recording cannot be completed: %s (%s)",
                            r.mp4Path.c_str(), r.why.c_str());
                break;
            case Outcome::Failed:
                Logger::log(LogLevel::Basic, "Capture",
                            "Interrupted recording not completed: %s (%s); the next start tries again", r.mp4Path.c_str(),
                            r.why.c_str());
                break;
        }
    }
    return completed;
}
