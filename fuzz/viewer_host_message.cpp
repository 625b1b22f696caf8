// Fuzzes the viewer's handling of the host's control messages: the one dispatch entry behind
// the "input", "control-recovery" and "clipboard" channels (displays, multi-monitor maps,
// resets, resolution state, clipboard text, a refused blank screen, the media socket's set-up of
// "udp-endpoint" with its key, the relay route's "media-key", and a message of the type the
// media path's own rebuild of the route goes under), with the input and
// file-transfer gates read after every message. Each line of the input is one message text,
// parsed as the data-channel layer parses it (depth-bounded; documents that do not parse never
// arrive).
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
    ("{\"type\":\"host-capabilities\",\"capabilities\":{\"initialPermissionBurst\":true,\"fileTransferPermission\":true}}\n"
     "{\"type\":\"input-control\",\"granted\":false}\n{\"type\":\"input-control\",\"granted\":\"yes\"}\n"
     "{\"type\":\"file-transfer-permission\",\"enabled\":1}\n"),
    ("{\"type\":\"host-local-input-override\",\"active\":true,\"holdMs\":1e300,\"seq\":-1}\n"
     "{\"type\":\"host-local-input-override\",\"active\":true,\"holdMs\":9223372036854775807}\n"
     "{\"type\":\"host-local-input-override\",\"active\":false,\"holdMs\":-9223372036854775808}\n"),
    ("{\"allocationId\":\"18446744073709551616\"}\n{\"allocationId\":\"12x\"}\n{\"allocationId\":-1}\n"
     "{\"type\":\"probe-ack\"}\n{\"type\":\"rtt-update\",\"rtt\":1e300}\n{\"type\":\"rtt-update\",\"rtt\":35}\n"),
    ("{\"type\":\"display-list\",\"activeIndex\":1e10,\"displays\":[{\"index\":0},7]}\n"
     "{\"type\":\"udp-endpoint\",\"port\":1e300}\n{\"type\":\"remote-cursor\",\"x\":\"a\"}\n[1,2]\n{\"type\":7}\n"),
    ("{\"type\":\"display-list\",\"displays\":[{\"index\":0},{\"index\":2},{\"index\":31},{\"index\":32}]}\n"
     "{\"type\":\"multimonitor-active\",\"mainDisplayIndex\":1,\"displays\":[{\"displayIndex\":0,\"logicalId\":1},"
     "{\"displayIndex\":2,\"logicalId\":300},{\"logicalId\":-1},3]}\n"
     "{\"type\":\"screen-switched\",\"activeIndex\":-2147483648}\n{\"type\":\"pipeline-reset\"}\n"
     "{\"type\":\"rtt-ping\",\"seq\":1e300,\"hostTime\":18446744073709551615}\n"),
    ("{\"type\":\"clipboard-sync\",\"content\":\"\\u0000x\"}\n{\"type\":\"clipboard-sync\",\"content\":[]}\n"
     "{\"type\":\"resolution-state\",\"enabled\":true,\"applied\":true,\"reason\":\"a\\nb\",\"currentWidth\":-1}\n"
     "{\"type\":\"profile-info\",\"profileMbps\":-1e308,\"profileTier\":2147483648}\n"
     "{\"type\":\"display-feed-state\",\"displayIndex\":0,\"state\":{},\"reason\":\"\\r\"}\n"
     "{\"type\":\"view-paused\",\"paused\":true}\n{\"type\":\"use-encoded-video\",\"width\":1e20}\n"),
    ("{\"type\":\"udp-endpoint\",\"address\":\"203.0.113.7\",\"port\":40000,\"localAddress\":\"192.168.1.20\","
     "\"localPort\":50000,\"transportEpoch\":3,"
     "\"mediaKey\":\"00112233445566778899aabbccddeeff0011223344556677889900aa\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":3,\"allocationId\":\"77\","
     "\"mediaKey\":\"ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":4,\"allocationId\":\"77\",\"mediaKey\":\"00\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":4,\"allocationId\":78,"
     "\"mediaKey\":\"FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA998877665544\"}\n"
     "{\"type\":\"udp-endpoint\",\"transportEpoch\":1e300,\"mediaKey\":7}\n"
     "{\"type\":\"media-route-rebuild\",\"transportEpoch\":3,\"rebuild\":1}\n"
     "{\"type\":\"media-route-rebuild\",\"transportEpoch\":-1,\"rebuild\":1e300}\n"),
    // Keys given again: the one in force, one of an epoch left, then the route's own once more.
    ("{\"type\":\"udp-endpoint\",\"localAddress\":\"127.0.0.1\",\"localPort\":50000,\"transportEpoch\":5,"
     "\"mediaKey\":\"00112233445566778899aabbccddeeff0011223344556677889900aa\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":5,\"allocationId\":\"77\","
     "\"mediaKey\":\"ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":5,\"allocationId\":\"77\","
     "\"mediaKey\":\"ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544\"}\n"
     "{\"type\":\"udp-endpoint\",\"localAddress\":\"127.0.0.1\",\"localPort\":50000,\"transportEpoch\":4,"
     "\"mediaKey\":\"00112233445566778899aabbccddeeff0011223344556677889900ab\"}\n"
     "{\"type\":\"media-key\",\"transportEpoch\":4,\"allocationId\":\"77\","
     "\"mediaKey\":\"00112233445566778899aabbccddeeff0011223344556677889900aa\"}\n"),
    ("{\"type\":\"blank-screen-refused\",\"reason\":\"unsupported\"}\n{\"type\":\"blank-screen-refused\"}\n"
     "{\"type\":\"blank-screen-refused\",\"reason\":[\"unsupported\"]}\n"
     "{\"type\":\"blank-screen-refused\",\"reason\":\"\\u0000\\u001b[2J\"}\n"),
    // A host repeating its state: each change is told once.
    ("{\"type\":\"view-paused\",\"paused\":true}\n{\"type\":\"view-paused\",\"paused\":true}\n"
     "{\"type\":\"display-feed-state\",\"displayIndex\":31,\"state\":\"live\"}\n"
     "{\"type\":\"display-feed-state\",\"displayIndex\":2147483647,\"state\":\"live\"}\n"
     "{\"type\":\"blank-screen-refused\",\"reason\":\"unsupported\"}\n{\"type\":\"blank-screen-refused\"}\n"
     "{\"type\":\"resolution-state\",\"enabled\":true}\n{\"type\":\"resolution-state\",\"enabled\":true}\n"
     "{\"type\":\"cursor-state-sync\",\"states\":[{\"displayIndex\":0,\"x\":1}]}\n"
     "{\"type\":\"cursor-state-sync\",\"states\":[{\"displayIndex\":0,\"x\":1}]}\n"),
};

// The host endpoints of a "udp-endpoint" as this machine's discard port: addresses that are
// text become 127.0.0.1, usable port numbers 9; anything else stays as sent.
void confineEndpoint(nlohmann::json& message) {
    if (!message.is_object()) return;
    for (const char* key : {"address", "localAddress"}) {
        if (auto it = message.find(key); it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            *it = "127.0.0.1";
    }
    for (const char* key : {"port", "localPort"}) {
        if (auto it = message.find(key); it != message.end() && it->is_number()) {
            const double port = it->get<double>();
            if (port >= 1 && port <= 65535) *it = 9;
        }
    }
}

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
        // As if the viewer had asked for the host's extra displays, so their announcements are read.
        viewer.commands().choices().extraDisplays = true;
        size_t pos = 0;
        int mediaKeys = 0;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            if (end == std::string::npos) end = input.size();
            nlohmann::json message = quorvin::checked::parseBounded(input.substr(pos, end - pos));
            // The relay offer's allocation id reader takes whatever the server could send.
            (void)quorvin::viewer_relay::parseAllocationId(message);
            if (!message.is_discarded()) {
                const std::string type = quorvin::checked::textOr(message, "type", "");
                // "udp-endpoint" opens a media socket and punches the addresses it names: they
                // are confined to this machine's discard port, the rest (its key) read as sent.
                if (type == "udp-endpoint") confineEndpoint(message);
                // Every other "media-key" names the epoch in use, so its key text is read too.
                if (type == "media-key" && (++mediaKeys % 2) == 0) {
                    if (const auto epoch = quorvin::checked::numberIn<int64_t>(message, "transportEpoch", 0, UINT32_MAX))
                        ViewerControllerTestPeer::transportEpoch(viewer) = *epoch;
                }
                // As the dispatch thread hands it over: a message of the media path's rebuild
                // type (a host may send one too) never reaches the router.
                if (!ViewerControllerTestPeer::routeRebuild(viewer, message)) {
                    ViewerControllerTestPeer::onDataChannelMessage(viewer, message);
                }
                (void)viewer.hostMessages().canUseRemoteInputTools();
                (void)viewer.hostMessages().fileTransferAllowed();
            }
            pos = end + 1;
        }
    }
    // Native cursor refreshes queued for the main queue find the controller gone; running them
    // here keeps the queue from growing across inputs.
    quorvin::platform::pumpMainQueue();
    return 0;
}
