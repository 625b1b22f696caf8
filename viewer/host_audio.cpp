// The host's sound on the viewer: "audio-devices" hands the host's list to the window,
// "audio-started" puts a fresh player in place for the announced format, "audio-stopped" and
// disconnect take it away. The receive thread feeds the player through the holder, which no
// replacement here can pull from under it. All three handlers run on the dispatch thread.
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

HostAudio::HostAudio(Hooks hooks, PlayerFactory makePlayer) : hooks_(std::move(hooks)), makePlayer_(makePlayer) {}

std::unique_ptr<AudioPlayer> HostAudio::makeSystemPlayer() { return std::make_unique<SystemAudioPlayer>(); }

void HostAudio::handleDevices(const nlohmann::json& message) {
    const auto onDevices = hooks_.devicesSlot();
    if (!onDevices) return;
    Logger::log(LogLevel::Basic, kTag, "Received audio device list from host");
    onDevices(viewer_audio::parseAudioDevices(message));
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
    // The old player goes before the new one opens the sound output.
    player_.reset();
    if (!hooks_.connectionRunning()) return;  // the connection is ending: nothing may outlive disconnect's reset
    auto player = makePlayer_();
    if (!player->start(format->sampleRate, format->channels)) {
        Logger::log(LogLevel::Basic, kTag, "Audio player did not start (%dHz %dch)", format->sampleRate, format->channels);
    }
    player_.replace(std::move(player));
    // disconnect() clears the connection's run flag before it stops the playback: a player put
    // in place after that stop is taken away here.
    if (!hooks_.connectionRunning()) {
        player_.reset();
        return;
    }
    hooks_.playing(true);
}

void HostAudio::handleStopped(const nlohmann::json&) {
    Logger::log(LogLevel::Basic, kTag, "Audio stopped by host");
    player_.reset();
    hooks_.playing(false);
}

bool HostAudio::stop() {
    if (!player_.hasPlayer()) return false;
    player_.reset();
    return true;
}

}  // namespace quorvin::viewer
