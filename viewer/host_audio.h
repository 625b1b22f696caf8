// The host's sound on the viewer: "audio-devices" hands the host's list to the window,
// "audio-started" puts a fresh player in place for the announced format, "audio-stopped" and
// disconnect take it away. The receive thread feeds the player through the holder, which no
// replacement here can pull from under it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio_player.h"

// One sound device of the host, as "audio-devices" lists it.
struct AudioDeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

namespace quorvin::viewer {

// The three handlers run on the dispatch thread, stop() on disconnect's worker, the feed on the
// receive thread; the holder's own mutex guards the player and is a leaf.
class HostAudio {
public:
    // Makes the player for one "audio-started"; the platform's sound output unless a test
    // gives another.
    using PlayerFactory = std::unique_ptr<AudioPlayer> (*)();

    // What the playback needs of its owner, fixed at construction.
    struct Hooks {
        // Whether the connection runs: a player made once it has stopped is taken away again.
        std::function<bool()> connectionRunning;
        // The window's slot for the host's device list, copied; empty when none is set.
        std::function<std::function<void(const std::vector<AudioDeviceInfo>& devices)>()> devicesSlot;
        // Playback began (a player is in place) or ended.
        std::function<void(bool playing)> playing;
    };

    explicit HostAudio(Hooks hooks, PlayerFactory makePlayer = &makeSystemPlayer);
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    void handleDevices(const nlohmann::json& message);
    void handleStarted(const nlohmann::json& message);
    void handleStopped(const nlohmann::json& message);
    // One datagram from the receive thread; false when it was not played.
    bool feedDatagram(std::span<const uint8_t> datagram) { return player_.feedDatagram(datagram); }
    // Disconnect: takes the player away; true when there was one.
    bool stop();
    bool hasPlayer() const { return player_.hasPlayer(); }

    static std::unique_ptr<AudioPlayer> makeSystemPlayer();

private:
    const Hooks hooks_;
    const PlayerFactory makePlayer_;
    AudioPlayerHolder player_;
};

}  // namespace quorvin::viewer

namespace quorvin::viewer_audio {
// The playback format an "audio-started" announces.
struct AudioStartFormat {
    int sampleRate = 48000;
    int channels = 2;
};
// The format of an "audio-started": an absent member takes its default (48000 Hz, 2 channels);
// nullopt when a present one is not a rate Opus decodes at (8000, 12000, 16000, 24000 or
// 48000) or not 1 or 2 channels. Never throws.
std::optional<AudioStartFormat> parseAudioStarted(const nlohmann::json& message);
// The devices of an "audio-devices": entries that are objects, each member defaulted (empty
// texts, not default); at most kMaxAudioDevices; empty when "devices" is absent or not a list.
inline constexpr size_t kMaxAudioDevices = 64;
std::vector<AudioDeviceInfo> parseAudioDevices(const nlohmann::json& message);
}  // namespace quorvin::viewer_audio
