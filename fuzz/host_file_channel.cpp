// Fuzzes the host's reader of the "file-transfer" channel: the file service fed a stream of
// JSON messages and binary chunks from two sessions, with the permission flipping. Every path
// the input names is mapped into a private scratch folder first, so the fuzzer lists, reads
// and writes only there; what it must never do is crash, hang or allocate what an offer claims.
//
// Input: records of one tag byte and a 16-bit little-endian length, then that many bytes; tag
// bit 0 set is a binary chunk, clear a JSON text; bit 1 picks the session; bit 2 flips the
// permission of that session before the record.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/checked_json.h"
#include "filetransfer/host_file_channel.h"
#include "fuzz/fuzz_seeds.h"

using json = nlohmann::json;

namespace {

std::string scratch;

void record(std::string& out, uint8_t tag, std::string_view body) { quorvin::fuzz::appendRecord(out, tag, body); }

void writeSeeds(const std::filesystem::path& folder) {
    size_t index = 0;
    {
        std::string s;
        record(s, 0, R"({"type":"file-offer","transferId":"a","name":"n.bin","size":5,"totalChunks":1,"savePath":"1"})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"a","chunkIndex":0,"totalChunks":1})");
        record(s, 1, "hello");
        record(s, 0, R"({"type":"file-complete","transferId":"a"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 0, R"({"type":"dir-request","requestId":"r","path":""})");
        record(s, 0, R"({"type":"file-request","transferId":"d","path":"2"})");
        record(s, 4, R"({"type":"file-offer","transferId":"x","name":"../x","size":-1,"totalChunks":3})");
        record(s, 2, R"({"type":"file-cancel","transferId":"d"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 0, R"({"type":"file-offer","transferId":"c","name":"exists","size":1,"totalChunks":1})");
        record(s, 0, R"({"type":"file-conflict-resolve","transferId":"c","action":"replace"})");
        record(s, 2, R"({"type":"file-chunk-header","transferId":"c"})");
        record(s, 1, "z");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"c"})");
        record(s, 1, "z");
        record(s, 0, R"({"type":"file-complete","transferId":"c"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        // Flow control: a download whose viewer reports its disk (forward, backward, beyond the
        // file, of the wrong kind), and an upload that asks the host to report its own.
        std::string s;
        record(s, 0, R"({"type":"file-request","transferId":"f","path":"2","flowControl":true})");
        record(s, 0, R"({"type":"file-written","transferId":"f","bytes":16384})");
        record(s, 0, R"({"type":"file-written","transferId":"f","bytes":1})");
        record(s, 0, R"({"type":"file-written","transferId":"f","bytes":18446744073709551615})");
        record(s, 0, R"({"type":"file-written","transferId":"f","bytes":-5})");
        record(s, 0, R"({"type":"file-request","transferId":"g","path":"2","flowControl":"yes"})");
        record(s, 0, R"({"type":"file-offer","transferId":"u","name":"u.bin","size":3,"totalChunks":1,"savePath":"1","flowControl":true})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"u","chunkIndex":0,"totalChunks":1})");
        record(s, 1, "abc");
        record(s, 0, R"({"type":"file-complete","transferId":"u"})");
        record(s, 0, R"({"type":"file-cancel","transferId":"f","reason":"Disk not responding"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
}

// Every path a message names becomes one of a few places inside the scratch folder, chosen by
// the value, so listings, downloads and uploads all run without reaching the real disk.
void confine(json& message) {
    if (!message.is_object()) return;
    for (const char* key : {"path", "savePath"}) {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string()) continue;
        const std::string value = it->get<std::string>();
        const size_t pick = std::hash<std::string>{}(value) % 4;
        static const char* const kPlaces[] = {"", "/sub", "/file.bin", "/missing"};
        *it = value.empty() ? std::string() : scratch + kPlaces[pick];
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-files");
    ::mkdir((scratch + "/sub").c_str(), 0755);
    std::ofstream(scratch + "/file.bin") << std::string(40000, 'f');
    std::ofstream(scratch + "/exists") << "e";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool permission[2] = {true, true};
    quorvin::filetransfer::HostFileService::Hooks hooks;
    hooks.permission = [&permission](const std::string& sid) -> std::optional<bool> {
        if (sid == "s0") return permission[0];
        if (sid == "s1") return permission[1];
        return std::nullopt;
    };
    hooks.send = [](const std::string&, const json& m) {
        (void)m.dump(-1, ' ', false, json::error_handler_t::replace);
        return true;
    };
    hooks.sendPair = [](const std::string&, const json&, const std::byte*, size_t) { return true; };
    hooks.bufferedAmount = [](const std::string&) -> std::optional<size_t> { return 0; };
    hooks.homeFolder = [] { return scratch; };
    {
        quorvin::filetransfer::HostFileService service(hooks);
        size_t pos = 0;
        while (pos + 3 <= size) {
            const uint8_t tag = data[pos];
            const size_t length = std::min<size_t>(size - pos - 3, data[pos + 1] | (data[pos + 2] << 8));
            const uint8_t* body = data + pos + 3;
            pos += 3 + length;
            const int which = (tag >> 1) & 1;
            const std::string sid = which ? "s1" : "s0";
            if (tag & 4) permission[which] = !permission[which];
            if (tag & 1) {
                service.onBinary(sid, reinterpret_cast<const std::byte*>(body), length);
                continue;
            }
            auto message = quorvin::checked::parseBounded(std::string_view(reinterpret_cast<const char*>(body), length));
            if (message.is_discarded()) continue;
            confine(message);
            try {
                service.onJson(sid, message);
            } catch (const json::exception&) {
                // The channel layer drops a message whose reply cannot be serialised.
            }
        }
        // The end of a session forgets its uploads with their partial files.
        service.sessionEnded("s0");
        service.stop();
    }
    return 0;
}
