// The scripted headless decoder; see video_decoder.h.
#include <atomic>

#include "platform/video_decoder.h"

namespace quorvin::platform::headless {

// Shared between the decoder and its sessions, so the logs outlive each session and a session can
// outlive the decoder.
struct ScriptedVideoDecoder::Shared {
    mutable std::mutex mutex;
    FailureScript script;
    bool refuseOpen = false;
    std::vector<Fed> fed;
    std::vector<Opened> openedWith;
    uint64_t opened = 0;
    // Atomic because sessions count themselves in and out without taking the mutex.
    std::atomic<int> alive{0};
};

namespace {

class ScriptedSession final : public VideoDecoderSession {
public:
    ScriptedSession(std::shared_ptr<ScriptedVideoDecoder::Shared> shared, int width, int height, uint64_t id)
        : shared_(std::move(shared)), width_(width), height_(height), id_(id) {
        ++shared_->alive;
    }
    ~ScriptedSession() override { --shared_->alive; }

    // Logs the unit, asks the failure script for a status, and on status 0 returns a flat grey
    // picture whose brightness comes from the data. A test can thus tell from the picture which
    // unit produced it.
    DecodeResult decode(const uint8_t* data, size_t size) override {
        ScriptedVideoDecoder::Fed fed{width_, height_, id_, size, false};
        // Stays 16 when the data holds no slice with a payload byte; a picture is still produced
        // in that case.
        uint8_t luma = 16;
        // An IDR slice marks the unit, the first slice's first payload byte becomes the
        // picture's luma; parameter sets are no slices, so they are skipped as a real session
        // skips them.
        bool lumaSet = false;
        forEachAnnexBUnit(data, size, [&](size_t, size_t begin, size_t end) {
            // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7, 0x68
            // gives 8, 0x65 gives 5 (IDR slice) and 0x41 gives 1 (non-IDR slice). For units 67..,
            // 68.., 65 B8, the IDR flag is set and luma becomes 0xB8, or 184.
            const int type = data[begin] & 0x1F;
            if (type == 5) fed.idr = true;
            // The length check keeps the read of the second byte inside the unit. A lone 0x65 byte
            // still marks the data as IDR but leaves luma for a later slice to set.
            if ((type == 1 || type == 5) && !lumaSet && end - begin > 1) {
                luma = data[begin + 1];
                lumaSet = true;
            }
            return true;
        });
        ScriptedVideoDecoder::FailureScript script;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // Logged before the script runs, so units that are made to fail appear in fed() too.
            shared_->fed.push_back(fed);
            // Copied so that it runs without the lock; the script may then call fed() or
            // setFailureScript(). Sessions already open pick up a new script at their next decode.
            script = shared_->script;
        }
        DecodeResult result;
        if (script) result.status = script(fed);
        // Any status other than 0 is returned without a picture.
        if (result.status != 0) return result;
        auto picture = std::make_shared<I420Picture>(width_, height_);
        // Chroma 128 is neutral, which leaves only the brightness to vary.
        picture->fill(luma, 128, 128);
        result.picture = std::move(picture);
        return result;
    }

private:
    std::shared_ptr<ScriptedVideoDecoder::Shared> shared_;
    int width_, height_;
    uint64_t id_;
};

}  // namespace

ScriptedVideoDecoder::ScriptedVideoDecoder() : shared_(std::make_shared<Shared>()) {}
ScriptedVideoDecoder::~ScriptedVideoDecoder() = default;

std::unique_ptr<VideoDecoderSession> ScriptedVideoDecoder::open(int width, int height, const uint8_t* sps,
                                                                size_t spsSize, const uint8_t* pps, size_t ppsSize,
                                                                std::string* error) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // The pointers and sizes are tested before the first bytes are read, and the order of the
        // terms matters for that. Byte 0 must be the unit header itself, with no start code in
        // front: type 7 for the SPS and 8 for the PPS.
        const bool bad = shared_->refuseOpen || !sps || !pps || spsSize == 0 || ppsSize == 0 || width < 2 ||
                         height < 2 || (sps[0] & 0x1F) != 7 || (pps[0] & 0x1F) != 8;
        if (bad) {
            if (error) *error = "refused";
            return nullptr;
        }
        // Ids begin at 1, and a refused open uses none up, so the session with id n matches entry
        // n - 1 of opened().
        id = ++shared_->opened;
        // The parameter sets are copied, so the caller's buffers need not outlive this call.
        shared_->openedWith.push_back({width, height, std::vector<uint8_t>(sps, sps + spsSize),
                                       std::vector<uint8_t>(pps, pps + ppsSize)});
    }
    return std::make_unique<ScriptedSession>(shared_, width, height, id);
}

void ScriptedVideoDecoder::setFailureScript(FailureScript script) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->script = std::move(script);
}

void ScriptedVideoDecoder::setRefuseOpen(bool refuse) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->refuseOpen = refuse;
}

std::vector<ScriptedVideoDecoder::Fed> ScriptedVideoDecoder::fed() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->fed;
}

std::vector<ScriptedVideoDecoder::Opened> ScriptedVideoDecoder::opened() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->openedWith;
}

// Counts every successful open so far and does not fall when a session is destroyed;
// sessionsAlive() gives the current number.
uint64_t ScriptedVideoDecoder::sessionsOpened() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->opened;
}

int ScriptedVideoDecoder::sessionsAlive() const { return shared_->alive.load(); }

}  // namespace quorvin::platform::headless
