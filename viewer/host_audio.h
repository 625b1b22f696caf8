// The host's sound on the viewer: "audio-devices" hands the host's list to the window when it
// changed, "audio-started" puts a player in place for the announced format unless one already
// plays it, "audio-stopped" and disconnect take it away. The receive thread feeds the player
// through the holder, which no replacement here can pull from under it.
//
// Each player made opens the sound output and each one taken closes it, so the host's toggles
// are paced: a few changes go at once, then one per kChangeSpacingMs of the process clock; the
// host's newest wish waits for its turn in place of the earlier ones and is carried out by a
// timer of the dispatch layer, so a burst ends in the state of its last message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "media/audio_player.h"
#include "platform/dispatch.h"

// One sound device of the host, as "audio-devices" lists it.
struct AudioDeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;

    bool operator==(const AudioDeviceInfo&) const = default;
};

namespace quorvin::viewer_audio {
// The playback format an "audio-started" announces.
struct AudioStartFormat {
    int sampleRate = 48000;
    int channels = 2;

    bool operator==(const AudioStartFormat&) const = default;
};
}  // namespace quorvin::viewer_audio

namespace quorvin::viewer {

// The three handlers run on the dispatch thread, a paced change on the dispatch layer's global
// queue (or the queue given), stop() on disconnect's worker, the feed on the receive thread.
// One mutex, in state shared with the pacing timer, orders every player change; it is held
// while a player is made, started or taken away and while the playing hook runs (the hook must
// not call back into the playback), never while the device list is handed on. The holder's own
// mutex guards the player and is taken inside it.
class HostAudio {
public:
    // Makes the player for one "audio-started"; the platform's sound output unless a test
    // gives another.
    using PlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;
    // The clock the pacing reads, looked up at each use; the dispatch layer's timers run on the
    // process clock, so a test installs its manual clock there.
    using ClockSource = platform::Clock& (*)();

    // Player changes that may follow each other at once, and the spacing once they are spent.
    static constexpr int kChangeBurst = 4;
    static constexpr int64_t kChangeSpacingMs = 250;

    // What the playback needs of its owner, fixed at construction.
    struct Hooks {
        // Whether the connection runs: a player made once it has stopped is taken away again.
        std::function<bool()> connectionRunning;
        // The window's slot for the host's device list, copied; empty when none is set.
        std::function<std::function<void(const std::vector<AudioDeviceInfo>& devices)>()> devicesSlot;
        // Playback began (a player is in place) or ended.
        std::function<void(bool playing)> playing;
    };

    // `deferTo`: where a paced change runs once its time has come; null: the global queue.
    explicit HostAudio(Hooks hooks, PlayerFactory makePlayer = &makeSystemPlayer, ClockSource clock = &platform::clock,
                       platform::Queue* deferTo = nullptr);
    ~HostAudio();
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    void handleDevices(const nlohmann::json& message);
    void handleStarted(const nlohmann::json& message);
    void handleStopped(const nlohmann::json& message);
    // One datagram from the receive thread; false when it was not played.
    bool feedDatagram(std::span<const uint8_t> datagram) { return player_.feedDatagram(datagram); }
    // Disconnect: takes the player away at once, forgets a change still waiting and the device
    // list the window was told; true when there was a player.
    bool stop();
    bool hasPlayer() const { return player_.hasPlayer(); }
    // A change of the host's is waiting for its turn.
    bool changePending() const;
    // Players made since construction (each opened the sound output once).
    uint64_t playersMade() const;

    static std::unique_ptr<AudioPlayer> makeSystemPlayer();

private:
    using Format = viewer_audio::AudioStartFormat;
    // What the pacing timer shares with its owner: the destructor marks it closed under the
    // mutex, so a timer task that starts afterwards does nothing and one that runs is waited for.
    struct Shared {
        std::mutex mutex;
        bool closed = false;
    };

    // Under shared_->mutex: the host wants `wanted` (none: silence); carried out now when the
    // pacing allows, else when its turn comes.
    void wantLocked(std::optional<Format> wanted);
    // Under shared_->mutex: one change towards wanted_, spending a turn.
    void applyLocked();
    // Under shared_->mutex: turns regained since the last look; true when one is free now.
    bool turnFreeLocked();
    // The paced change's timer fired (its generation, so a stale one does nothing).
    void onTurn(uint64_t generation);
    int64_t nowMs() const { return clock_().steadyMs(); }

    const Hooks hooks_;
    const PlayerFactory makePlayer_;
    const ClockSource clock_;
    platform::Queue* const deferTo_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    AudioPlayerHolder player_;

    // Under shared_->mutex.
    std::optional<Format> playing_;  // the format of the player in place
    std::optional<Format> wanted_;   // the host's newest wish
    bool toldPlaying_ = false;       // what the playing hook said last
    int turns_ = kChangeBurst;       // changes that may go at once
    int64_t turnsCheckedMs_ = 0;     // when turns were last regained
    bool started_ = false;           // the pacing has seen a change (turnsCheckedMs_ is set)
    uint64_t generation_ = 0;        // of the change waiting, if any
    bool pending_ = false;
    platform::TimerHandle timer_;
    uint64_t playersMade_ = 0;

    // The device list the window was last told; guarded by devicesMutex_, a leaf.
    std::mutex devicesMutex_;
    std::optional<std::vector<AudioDeviceInfo>> toldDevices_;
};

}  // namespace quorvin::viewer

namespace quorvin::viewer_audio {
// The format of an "audio-started": an absent member takes its default (48000 Hz, 2 channels);
// nullopt when a present one is not a rate Opus decodes at (8000, 12000, 16000, 24000 or
// 48000) or not 1 or 2 channels. Never throws.
std::optional<AudioStartFormat> parseAudioStarted(const nlohmann::json& message);
// The devices of an "audio-devices": entries that are objects, each member defaulted (empty
// texts, not default); at most kMaxAudioDevices; empty when "devices" is absent or not a list.
inline constexpr size_t kMaxAudioDevices = 64;
std::vector<AudioDeviceInfo> parseAudioDevices(const nlohmann::json& message);
}  // namespace quorvin::viewer_audio
