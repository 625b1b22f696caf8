// Fuzzes the viewer's readers of the host's cursor messages: the "cursor-shape" channel's
// assembler fed a stream of JSON headers and binary chunks, and the cursor state reader of
// "remote-cursor" and "cursor-state-sync". A completed shape must hold exactly width x height x 4
// bytes within the protocol's limits; a read state must name a display the viewer keeps.
//
// Input: records of one tag byte and a 16-bit little-endian length, then that many bytes; tag
// bit 0 set is a binary chunk, clear a JSON text (shape message, or a state when bit 1 is set).
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "input/cursor_model.h"

namespace cs = quorvin::cursor_shape;

namespace {

void record(std::string& out, uint8_t tag, std::string_view body) { quorvin::fuzz::appendRecord(out, tag, body); }

void writeSeeds(const std::filesystem::path& folder) {
    size_t index = 0;
    {
        std::string s;
        record(s, 0, cs::BuildBeginMessage(0, 1, 2, 2, 1, 1, 2.0f).dump());
        record(s, 0, cs::BuildChunkHeader(0, 1, 0, 16, 1).dump());
        record(s, 1, std::string(16, '\x7f'));
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 0, cs::BuildBeginMessage(3, 9, 64, 65, 0, 0, 1.0f).dump());
        record(s, 0, cs::BuildChunkHeader(3, 9, 1, 256, 2).dump());
        record(s, 1, std::string(256, '\0'));
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 2, R"({"type":"remote-cursor","displayIndex":1,"x":-5,"y":1e300,"cursorKind":"frame",)"
                     R"("cursorResizeRole":"frame","cursorResizePosition":"top","cursorResizeDirections":["up",1]})");
        record(s, 2, R"({"displayIndex":31,"shapeRevision":18446744073709551615,"visible":true})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cs::Assembler assembler;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t tag = data[pos];
        const size_t length = std::min<size_t>(size - pos - 3, data[pos + 1] | (data[pos + 2] << 8));
        const uint8_t* body = data + pos + 3;
        pos += 3 + length;
        if (tag & 1) {
            if (assembler.onBinaryMessage(body, length) == cs::kComplete) {
                const cs::CommittedShape shape = assembler.takeCompleted();
                if (shape.width < 1 || shape.width > cs::kMaxSide || shape.height < 1 || shape.height > cs::kMaxSide ||
                    shape.pixels.size() != size_t(shape.width) * shape.height * 4 || !(shape.srcScale > 0.1f) ||
                    !(shape.srcScale < 10.0f))
                    std::abort();
            }
            continue;
        }
        const auto message =
            quorvin::checked::parseBounded(std::string_view(reinterpret_cast<const char*>(body), length));
        if (message.is_discarded()) continue;
        if (tag & 2) {
            const auto state = cs::ParseCursorState(message, cs::StateDefaults{0, true});
            if (state && (state->displayIndex < 0 || state->displayIndex > cs::kMaxDisplayIndex ||
                          !cs::IsValid(state->detail)))
                std::abort();
            if (state) (void)cs::BuildCursorStateObject({state->displayIndex, state->x, state->y, state->visible,
                                                         state->shapeRevision, static_cast<uint8_t>(state->kind),
                                                         state->kindRevision, state->detail})
                    .dump();
        } else {
            assembler.onJsonMessage(message);
        }
    }
    return 0;
}
