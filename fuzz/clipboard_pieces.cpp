// Fuzzes the reader of a long clipboard text's pieces, as a peer sends them on the clipboard
// channel: the assembler fed a stream of JSON messages must never hold or finish a text beyond
// its bound. The input's own bytes, cut and sent as pieces, must come back whole.
//
// Input: records of a 16-bit little-endian length, then that many bytes of JSON text; a record
// whose length has the top bit set is instead taken as a text to cut and put together again.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "signaling/clipboard_pieces.h"

namespace cp = quorvin::signaling::clipboard_pieces;

namespace {

void record(std::string& out, std::string_view body, bool roundTrip = false) {
    const size_t length = body.size() | (roundTrip ? 0x8000u : 0u);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.append(body);
}

void writeSeeds(const std::filesystem::path& folder) {
    size_t index = 0;
    {
        std::string s;
        for (const auto& part : cp::partMessages(3, std::string(9000, 'q') + "\xc3\xa9")) record(s, part.dump());
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, R"({"type":"clipboard-sync-part","id":1,"index":0,"count":2,"content":"a"})");
        record(s, R"({"type":"clipboard-sync-part","id":1,"index":1,"count":3,"content":"b"})");
        record(s, R"({"type":"clipboard-sync-part","id":2,"index":0,"count":1,"content":"\u0001\""})");
        record(s, "ab\xf0\x9f\x98\x80\x80\xe2", true);
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cp::Assembler assembler;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t header = data[pos] | (data[pos + 1] << 8);
        const size_t length = std::min<size_t>(size - pos - 2, header & 0x7FFF);
        const std::string_view body(reinterpret_cast<const char*>(data + pos + 2), length);
        pos += 2 + length;
        if (header & 0x8000) {
            const std::string text(body);
            std::string back;
            for (const auto& piece : cp::splitUtf8(text, 1 + length % 16)) {
                if (piece.empty() || piece.size() > std::max<size_t>(4, 1 + length % 16)) std::abort();
                back += piece;
            }
            if (back != text) std::abort();
            continue;
        }
        const auto message = quorvin::checked::parseBounded(body);
        if (message.is_discarded()) continue;
        const auto result = assembler.take(message);
        if (assembler.collectedBytes() > cp::kMaxTextBytes) std::abort();
        if (result == cp::Assembler::Result::Complete) {
            const std::string text = assembler.takeText();
            if (text.empty() || text.size() > cp::kMaxTextBytes) std::abort();
        }
    }
    return 0;
}
