#include "viewer/sub_display_pipeline.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "base/logger.h"
#include "viewer/decode_stage.h"

namespace quorvin::viewer {

namespace {
constexpr const char* kTag = "Viewer";
constexpr std::chrono::milliseconds kWait{100};
}  // namespace

SubDisplayPipeline::SubDisplayPipeline(std::shared_ptr<SubDisplayFeed> feed, void* surface, void* device)
    : feed_(std::move(feed)), surfaceHandle_(surface), device_(device) {}

SubDisplayPipeline::~SubDisplayPipeline() { stop(); }

void SubDisplayPipeline::start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] pipeline failed: %s", feed_->displayIndex(), e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] pipeline failed", feed_->displayIndex());
        }
    });
}

void SubDisplayPipeline::stop() {
    running_ = false;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SubDisplayPipeline::setViewSize(int widthPx, int heightPx) {
    viewSize_ = (static_cast<uint64_t>(static_cast<uint32_t>(widthPx)) << 32) | static_cast<uint32_t>(heightPx);
}

bool SubDisplayPipeline::lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    return surface_ && surface_->lastPicture(rgba, width, height);
}

void SubDisplayPipeline::run() {
    {
        std::string error;
        auto opened = platform::videoPresenter()->open(surfaceHandle_, device_, &error);
        if (!opened) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] presenter failed: %s", feed_->displayIndex(),
                        error.c_str());
            return;
        }
        std::lock_guard<std::mutex> lock(surfaceMutex_);
        surface_ = std::move(opened);
    }
    while (running_.load()) {
        std::optional<PendingSubFrame> frame = feed_->pop(kWait);
        if (!frame || !running_.load()) continue;
        decodeAndPresent(*frame);
    }
    session_.reset();
}

void SubDisplayPipeline::decodeAndPresent(const PendingSubFrame& frame) {
    const std::vector<uint8_t>& data = *frame.data;
    if (frame.keyframe) {
        const uint8_t *sps = nullptr, *pps = nullptr;
        size_t spsSize = 0, ppsSize = 0;
        if (!DecodeStage::extractParameterSets(data.data(), data.size(), &sps, &spsSize, &pps, &ppsSize)) {
            Logger::log(LogLevel::Verbose, kTag, "SubDisplay[%d] keyframe without parameter sets", feed_->displayIndex());
            if (!session_) return;
        } else {
            const bool same = session_ && decoderWidth_ == frame.width && decoderHeight_ == frame.height &&
                              sps_.size() == spsSize && pps_.size() == ppsSize &&
                              std::equal(sps_.begin(), sps_.end(), sps) && std::equal(pps_.begin(), pps_.end(), pps);
            if (!same) {
                std::string error;
                session_ = platform::videoDecoder()->open(frame.width, frame.height, sps, spsSize, pps, ppsSize, &error);
                if (!session_) {
                    Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decoder open failed: %s", feed_->displayIndex(),
                                error.c_str());
                    return;
                }
                sps_.assign(sps, sps + spsSize);
                pps_.assign(pps, pps + ppsSize);
                decoderWidth_ = frame.width;
                decoderHeight_ = frame.height;
                Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decoder (re)created %dx%d", feed_->displayIndex(),
                            frame.width, frame.height);
            }
        }
    } else if (!session_ || feed_->awaitingKeyframe() || feed_->decoderPoisoned()) {
        return;  // a P-frame of a cut chain is never shown
    }
    const platform::DecodeResult result = session_->decode(data.data(), data.size());
    if (result.status != 0) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decode failed status=%d", feed_->displayIndex(),
                    result.status);
        session_.reset();
        return;
    }
    if (frame.keyframe) feed_->keyframeDecoded();
    if (!result.picture) return;
    ++decoded_;
    if (feed_->feedPaused()) return;
    const uint64_t size = viewSize_.load();
    platform::ViewSize view{static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu)};
    if (view.widthPx <= 0 || view.heightPx <= 0) view = {result.picture->width(), result.picture->height()};
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    surface_->setKeepLastPicture(keepLast_.load());
    const platform::PresentResult presented = surface_->present(*result.picture, view, nullptr);
    if (presented.outcome == platform::PresentOutcome::Presented) ++presented_;
}

}  // namespace quorvin::viewer
