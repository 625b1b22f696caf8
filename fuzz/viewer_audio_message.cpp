// Fuzzes the viewer's readers of the host's sound messages: the "audio-started" format check and
// the "audio-devices" list, then the handlers themselves through the viewer's one dispatch
// entry. Each line of the input is one message text, parsed as the data-channel layer parses it.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "platform/dispatch.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "viewer/viewer_controller.h"

namespace {

const char* const kSeeds[] = {
    ("{\"type\":\"audio-started\",\"sampleRate\":48000,\"channels\":2}\n"
     "{\"type\":\"audio-started\",\"sampleRate\":44100}\n{\"type\":\"audio-started\",\"channels\":1e300}\n"
     "{\"type\":\"audio-stopped\"}\n"),
    ("{\"type\":\"audio-devices\",\"devices\":[{\"id\":\"system\",\"name\":\"System Audio\",\"isDefault\":true},"
     "{\"id\":7},\"x\",{}]}\n{\"type\":\"audio-devices\",\"devices\":{}}\n"),
    // A host toggling its sound and repeating its list: paced changes, the same list told once.
    ("{\"type\":\"audio-started\"}\n{\"type\":\"audio-stopped\"}\n{\"type\":\"audio-started\"}\n"
     "{\"type\":\"audio-stopped\"}\n{\"type\":\"audio-started\",\"sampleRate\":24000,\"channels\":1}\n"
     "{\"type\":\"audio-started\"}\n{\"type\":\"audio-started\"}\n{\"type\":\"audio-stopped\"}\n"
     "{\"type\":\"audio-devices\",\"devices\":[{\"id\":\"a\"}]}\n{\"type\":\"audio-devices\",\"devices\":[{\"id\":\"a\"}]}\n"),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        ViewerController viewer;
        ViewerControllerTestPeer::setStunHost(viewer, "");
        viewer.updateCallbacks([](ViewerController::Callbacks& cb) {
            cb.onAudioDevices = [](const std::vector<AudioDeviceInfo>& devices) {
                if (devices.size() > quorvin::viewer_audio::kMaxAudioDevices) __builtin_trap();
            };
        });
        size_t pos = 0;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            if (end == std::string::npos) end = input.size();
            const nlohmann::json message = quorvin::checked::parseBounded(input.substr(pos, end - pos));
            if (!message.is_discarded()) {
                if (const auto format = quorvin::viewer_audio::parseAudioStarted(message)) {
                    if (format->channels < 1 || format->channels > 2) __builtin_trap();
                }
                (void)quorvin::viewer_audio::parseAudioDevices(message);
                // Only the sound messages: "udp-endpoint" and the rest belong to other targets.
                const std::string type = quorvin::checked::textOr(message, "type", "");
                if (type.rfind("audio-", 0) == 0) ViewerControllerTestPeer::onDataChannelMessage(viewer, message);
            }
            pos = end + 1;
        }
    }
    quorvin::platform::pumpMainQueue();
    return 0;
}
