// The host's sound on the viewer (viewer/host_audio.h): the readers of its messages, the device
// list told on change, and the player changes, paced.
#include "viewer/host_audio.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"

namespace checked = quorvin::checked;

namespace {

constexpr const char* kTag = "Viewer";

// The rates an Opus decoder accepts.
constexpr std::array<int, 5> kOpusRates = {8000, 12000, 16000, 24000, 48000};

// A member as a number when present; `fallback` when absent; nullopt when present and not a
// number an int holds.
std::optional<int> intOrDefault(const nlohmann::json& message, const char* key, int fallback) {
    if (!message.is_object() || !message.contains(key)) return fallback;
    return checked::number<int>(message, key);
}

// The member's JSON text, safe to log ("-" when absent).
std::string memberForLog(const nlohmann::json& message, const char* key) {
    if (!message.is_object() || !message.contains(key)) return "-";
    return quorvin::printableForLog(message.at(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 40);
}

}  // namespace

namespace quorvin::viewer_audio {

std::optional<AudioStartFormat> parseAudioStarted(const nlohmann::json& message) {
    const AudioStartFormat defaults;
    const auto rate = intOrDefault(message, "sampleRate", defaults.sampleRate);
    const auto channels = intOrDefault(message, "channels", defaults.channels);
    if (!rate || !channels) return std::nullopt;
    if (std::find(kOpusRates.begin(), kOpusRates.end(), *rate) == kOpusRates.end()) return std::nullopt;
    if (*channels < 1 || *channels > 2) return std::nullopt;
    return AudioStartFormat{*rate, *channels};
}

std::vector<AudioDeviceInfo> parseAudioDevices(const nlohmann::json& message) {
    std::vector<AudioDeviceInfo> out;
    if (!message.is_object()) return out;
    const auto it = message.find("devices");
    if (it == message.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (out.size() >= kMaxAudioDevices) break;
        if (!entry.is_object()) continue;
        AudioDeviceInfo device;
        device.id = checked::textOr(entry, "id", "");
        device.name = checked::textOr(entry, "name", "");
        device.isDefault = checked::flagOr(entry, "isDefault", false);
        out.push_back(std::move(device));
    }
    return out;
}

}  // namespace quorvin::viewer_audio

namespace quorvin::viewer {

HostAudio::HostAudio(Hooks hooks, PlayerFactory makePlayer, ClockSource clock, platform::Queue* deferTo)
    : hooks_(std::move(hooks)), makePlayer_(std::move(makePlayer)), clock_(clock), deferTo_(deferTo) {}

HostAudio::~HostAudio() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    timer_.cancel();
}

std::unique_ptr<AudioPlayer> HostAudio::makeSystemPlayer() { return std::make_unique<SystemAudioPlayer>(); }

void HostAudio::handleDevices(const nlohmann::json& message) {
    const auto onDevices = hooks_.devicesSlot();
    if (!onDevices) return;
    auto devices = viewer_audio::parseAudioDevices(message);
    {
        // The same list again is no news to the window.
        std::lock_guard<std::mutex> lock(devicesMutex_);
        if (toldDevices_ && *toldDevices_ == devices) return;
        toldDevices_ = devices;
    }
    Logger::log(LogLevel::Basic, kTag, "Received audio device list from host");
    onDevices(devices);
}

void HostAudio::handleStarted(const nlohmann::json& message) {
    const auto format = viewer_audio::parseAudioStarted(message);
    if (!format) {
        // A decoder cannot be made for it: the current player, if any, stays as it is.
        Logger::log(LogLevel::Basic, kTag, "Audio start ignored: unsupported format sampleRate=%s channels=%s",
                    memberForLog(message, "sampleRate").c_str(), memberForLog(message, "channels").c_str());
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Audio started: %dHz %dch", format->sampleRate, format->channels);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    wantLocked(*format);
}

void HostAudio::handleStopped(const nlohmann::json&) {
    Logger::log(LogLevel::Basic, kTag, "Audio stopped by host");
    std::lock_guard<std::mutex> lock(shared_->mutex);
    wantLocked(std::nullopt);
}

bool HostAudio::turnFreeLocked() {
    const int64_t now = nowMs();
    if (!started_) {
        started_ = true;
        turnsCheckedMs_ = now;
    }
    if (turns_ < kChangeBurst && now > turnsCheckedMs_) {
        const int64_t regained = (now - turnsCheckedMs_) / kChangeSpacingMs;
        if (regained > 0) {
            turns_ = static_cast<int>(std::min<int64_t>(kChangeBurst, turns_ + regained));
            turnsCheckedMs_ += regained * kChangeSpacingMs;
        }
    }
    if (turns_ >= kChangeBurst) turnsCheckedMs_ = now;  // a full bucket saves nothing up
    return turns_ > 0;
}

void HostAudio::wantLocked(std::optional<Format> wanted) {
    wanted_ = wanted;
    // The player in place already is what the host wants (a start in the format it plays, a
    // stop with none playing): nothing is made, and a change still waiting is given up.
    if (wanted_ == playing_) {
        if (pending_) {
            pending_ = false;
            ++generation_;
            timer_.cancel();
        }
        // A stop the window has not heard yet (disconnect took the player silently) is told.
        if (!wanted_ && toldPlaying_) {
            toldPlaying_ = false;
            hooks_.playing(false);
        }
        return;
    }
    if (pending_) return;  // the change waiting takes the newest wish when its turn comes
    if (turnFreeLocked()) {
        applyLocked();
        return;
    }
    // The next turn comes when one spacing has passed since the turns were last counted.
    pending_ = true;
    const uint64_t generation = ++generation_;
    const int64_t delayMs = std::max<int64_t>(1, turnsCheckedMs_ + kChangeSpacingMs - nowMs());
    std::weak_ptr<Shared> weak = shared_;
    platform::Queue& queue = deferTo_ != nullptr ? *deferTo_ : platform::globalQueue();
    timer_ = platform::after(delayMs, queue, [this, weak, generation] {
        const auto shared = weak.lock();
        if (!shared) return;
        // Holding the mutex keeps the destructor from finishing while this runs.
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->closed) return;
        try {
            onTurn(generation);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "Audio change failed");
        }
    });
}

void HostAudio::onTurn(uint64_t generation) {
    if (!pending_ || generation != generation_) return;
    pending_ = false;
    if (wanted_ == playing_) return;
    if (turnFreeLocked()) {
        applyLocked();
        return;
    }
    // Late by the clock's own rounding: wait for the turn again.
    wantLocked(wanted_);
}

void HostAudio::applyLocked() {
    --turns_;
    // The old player goes before a new one opens the sound output.
    const bool had = player_.hasPlayer();
    player_.reset();
    playing_.reset();
    if (!wanted_ || !hooks_.connectionRunning()) {
        // Stopped, or the connection is ending: nothing may outlive disconnect's reset.
        if (had && toldPlaying_) {
            toldPlaying_ = false;
            hooks_.playing(false);
        }
        return;
    }
    const Format format = *wanted_;
    auto player = makePlayer_();
    ++playersMade_;
    if (!player->start(format.sampleRate, format.channels)) {
        Logger::log(LogLevel::Basic, kTag, "Audio player did not start (%dHz %dch)", format.sampleRate, format.channels);
    }
    player_.replace(std::move(player));
    // disconnect() clears the connection's run flag before it stops the playback: a player put
    // in place after that stop is taken away here.
    if (!hooks_.connectionRunning()) {
        player_.reset();
        return;
    }
    playing_ = format;
    toldPlaying_ = true;
    hooks_.playing(true);
}

bool HostAudio::stop() {
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        toldDevices_.reset();
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    pending_ = false;
    ++generation_;
    timer_.cancel();
    wanted_.reset();
    playing_.reset();
    if (!player_.hasPlayer()) return false;
    player_.reset();
    return true;
}

bool HostAudio::changePending() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return pending_;
}

uint64_t HostAudio::playersMade() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return playersMade_;
}

}  // namespace quorvin::viewer
