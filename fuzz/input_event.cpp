// Fuzzes the host's reading of a viewer's input event and everything admission does with a
// read event: the guard point, the not-allowed cursor hint and the injector (recording backend)
// on a display of fuzzed geometry. A readable event must give points on the target display.
//
// Input: 8 bytes of geometry (x, y as signed 16-bit, width, height as unsigned 16-bit, little
// endian), then one JSON text.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "host/remote_input.h"
#include "input/input_simulator.h"
#include "platform/input_injector.h"

namespace {

const char* const kSeeds[] = {
    R"({"type":"mousemove","normalX":0.5,"normalY":0.5,"displayIndex":1})",
    R"({"type":"mousedown","button":0,"normalX":1e300,"normalY":-1e300})",
    R"({"type":"scroll","deltaX":-3.5,"deltaY":1e308,"normalX":0.2})",
    R"({"type":"keydown","code":"KeyC","key":"c","ctrlKey":true,"shiftKey":false})",
    R"({"type":"text-input","text":"h\u00e9\ud83d\ude00"})",
    R"({"type":"mouseup","button":"0","normalX":0.5})",
};

void writeSeeds(const std::filesystem::path& folder) {
    const uint8_t geometry[8] = {0x80, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x04};  // 1920,0 1280x1024
    size_t index = 0;
    for (const char* seed : kSeeds) {
        std::string bytes(reinterpret_cast<const char*>(geometry), sizeof(geometry));
        bytes += seed;
        quorvin::fuzz::writeSeedFile(folder, index++, bytes.data(), bytes.size());
    }
}

int16_t s16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::shared_ptr<quorvin::platform::headless::RecordingInjector>& recorder() {
    static auto r = [] {
        auto injector = std::make_shared<quorvin::platform::headless::RecordingInjector>();
        quorvin::platform::installInputInjector(injector);
        return injector;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const quorvin::input::TargetGeometry g{s16(data), s16(data + 2), u16(data + 4), u16(data + 6)};
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    const nlohmann::json message = quorvin::checked::parseBounded(text);
    if (message.is_discarded()) return 0;
    const auto event = quorvin::input::parseInputEvent(message);
    if (!event) return 0;

    if (g.valid() && event->hasNormalPoint()) {
        const auto p = quorvin::host::guardPointFor(*event, g);
        if (p.x < g.x || p.x >= g.x + g.width || p.y < g.y || p.y >= g.y + g.height) std::abort();
    }
    (void)quorvin::host::notAllowedCursorMessage(g.width, g.height, *event, event->displayIndex.value_or(-1), 1).dump();

    // One injector for the run, as on the host; every session key it knows is released again.
    static quorvin::input::InputSimulator injector;
    recorder()->clear();
    injector.inject(*event, g, "fuzz");
    injector.releaseAllHeldBy("fuzz");
    if (injector.holdsAnything("fuzz")) std::abort();
    for (const auto& e : recorder()->events()) {
        if (e.kind == quorvin::platform::InjectedInput::Kind::Move && g.valid() &&
            (e.x < g.x || e.x >= g.x + g.width || e.y < g.y || e.y >= g.y + g.height))
            std::abort();
    }
    recorder()->clear();
    return 0;
}
