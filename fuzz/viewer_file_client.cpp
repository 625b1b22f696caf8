// Fuzzes the viewer's reader of the "file-transfer" channel: the file client fed a stream of
// host messages and binary chunks, with its own listing requests and downloads interleaved.
// Downloads go into a private scratch folder only; what the client must never do is crash,
// hang, keep what a host sends unasked, hold more of a listing than its bound, hand on a
// name conflict (this target offers no upload, so no conflict is ever awaited), or report an
// error, a cancel, progress or a completion of a transfer it never asked for.
//
// Input: records of one tag byte and a 16-bit little-endian length, then that many bytes; tag
// bit 0 set is a binary chunk, clear a JSON text; bit 1 asks for listing "r" + (tag >> 4) and
// bit 2 starts download "d" + (tag >> 4) before the record; bit 3 cancels that download after it.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/checked_json.h"
#include "filetransfer/viewer_file_client.h"
#include "fuzz/fuzz_seeds.h"

using json = nlohmann::json;
using quorvin::filetransfer::ViewerFileClient;

namespace {

std::string scratch;

void record(std::string& out, uint8_t tag, std::string_view body) { quorvin::fuzz::appendRecord(out, tag, body); }

void writeSeeds(const std::filesystem::path& folder) {
    size_t index = 0;
    {
        std::string s;
        record(s, 2, R"({"type":"dir-response","requestId":"r0","path":"/p","more":true,"entries":[{"name":"a"}]})");
        record(s, 0, R"({"type":"dir-response","requestId":"r0","path":"/p","entries":[{"name":"b","isDir":true}]})");
        record(s, 0, R"({"type":"dir-response","requestId":"never","path":"/p","more":true,"entries":[]})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 4, R"({"type":"file-offer","transferId":"d0","name":"n.bin","size":5,"totalChunks":1})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"d0","chunkIndex":0,"totalChunks":1})");
        record(s, 1, "hello");
        record(s, 0, R"({"type":"file-complete","transferId":"d0"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        std::string s;
        record(s, 0x14, R"({"type":"file-offer","transferId":"d1","name":"x","size":16385,"totalChunks":2})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"d1"})");
        record(s, 9, "z");
        record(s, 0, R"({"type":"file-error","transferId":"d1","error":"Cannot read file"})");
        record(s, 0, R"({"type":"file-conflict","transferId":"u","existingSize":-1})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        // Flow control: a download the host paces by this end's reports, and the reports and
        // confirmations a host may send unasked or of the wrong kind.
        std::string s;
        record(s, 4, R"({"type":"file-offer","transferId":"d0","name":"n.bin","size":5,"totalChunks":1,"flowControl":true})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"d0","chunkIndex":0,"totalChunks":1})");
        record(s, 1, "hello");
        record(s, 0, R"({"type":"file-complete","transferId":"d0"})");
        record(s, 0, R"({"type":"file-written","transferId":"u","bytes":99999999999})");
        record(s, 0, R"({"type":"file-written","transferId":"u","bytes":"all"})");
        record(s, 0, R"({"type":"file-saved","transferId":"u"})");
        record(s, 0, R"({"type":"file-accept","transferId":"u","flowControl":1})");
        record(s, 4, R"({"type":"file-offer","transferId":"d0","name":"n.bin","size":5,"totalChunks":1,"flowControl":"x"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        // Conflicts for transfers never offered, of every id kind the host may pick.
        std::string s;
        record(s, 0, R"({"type":"file-conflict","transferId":"u","existingName":"a","newName":"a","newSize":3})");
        record(s, 4, R"({"type":"file-conflict","transferId":"d0","existingSize":5})");
        record(s, 0, R"({"type":"file-conflict","transferId":"","existingModified":1e400})");
        record(s, 0, R"({"type":"file-conflict","transferId":7})");
        record(s, 0, R"({"type":"file-conflict","transferId":"u","newSize":"big"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        // Errors and cancels of transfers never offered nor asked for, beside those of one
        // asked for (and then of it again, once it is over), and chunks of an id never asked.
        std::string s;
        record(s, 0, R"({"type":"file-error","transferId":"d3","error":"Cannot read file"})");
        record(s, 0, R"({"type":"file-cancel","transferId":"d3"})");
        record(s, 0, R"({"type":"file-error","transferId":"","error":"x"})");
        record(s, 0, R"({"type":"file-cancel","transferId":""})");
        record(s, 0, R"({"type":"file-error","transferId":"never"})");
        record(s, 0, R"({"type":"file-cancel","transferId":"u"})");
        record(s, 0x24, R"({"type":"file-cancel","transferId":"d2"})");
        record(s, 0, R"({"type":"file-cancel","transferId":"d2"})");
        record(s, 0, R"({"type":"file-error","transferId":"d2","error":"late"})");
        record(s, 0x14, R"({"type":"file-error","transferId":"d1","error":"File not found"})");
        record(s, 0, R"({"type":"file-error","transferId":"d1","error":"again"})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"never","chunkIndex":0,"totalChunks":1})");
        record(s, 1, "z");
        record(s, 0, R"({"type":"file-complete","transferId":"never"})");
        record(s, 0, R"({"type":"file-saved","transferId":"never"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
    {
        // A flood of cancels of fresh ids after a download of its own was cancelled here: its
        // late messages stay dropped.
        std::string s;
        record(s, 0x0c, R"({"type":"file-offer","transferId":"d0","name":"n.bin","size":16385,"totalChunks":2})");
        for (int i = 0; i < 300; ++i)
            record(s, 0, R"({"type":"file-cancel","transferId":"fresh)" + std::to_string(i) + R"("})");
        record(s, 0, R"({"type":"file-chunk-header","transferId":"d0","chunkIndex":1,"totalChunks":2})");
        record(s, 1, "late");
        record(s, 0, R"({"type":"file-error","transferId":"d0","error":"late"})");
        record(s, 0, R"({"type":"file-complete","transferId":"d0"})");
        quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
    }
}

// The downloads the current input asked for, one bit per "d" number; the slots (on the
// client's threads too) abort on any other id.
std::atomic<uint32_t> asked{0};

void requireAsked(const std::string& transferId) {
    if (transferId.size() < 2 || transferId[0] != 'd') std::abort();
    const std::string number = transferId.substr(1);
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 2) std::abort();
    const int n = std::stoi(number);
    if (n > 15 || (asked.load() & (1u << n)) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-viewer-files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ViewerFileClient::Hooks hooks;
    hooks.send = [](const json& m) {
        (void)m.dump(-1, ' ', false, json::error_handler_t::replace);
        return true;
    };
    hooks.sendData = [](const std::byte*, size_t) { return true; };
    hooks.bufferedAmount = []() -> std::optional<size_t> { return 0; };
    hooks.sessionUp = [] { return true; };
    hooks.downloadQueueBytes = 8 * 16384;
    {
        ViewerFileClient client(hooks);
        asked = 0;
        client.updateSlots([](ViewerFileClient::Slots& s) {
            s.onFileConflict = [](const ViewerFileClient::FileConflictInfo&) { std::abort(); };
            s.onFileTransferError = [](const std::string& id, const std::string&) { requireAsked(id); };
            s.onDownloadProgress = [](const std::string& id, int32_t, int32_t) { requireAsked(id); };
            s.onDownloadComplete = [](const std::string& id, const std::string&, const std::string&) {
                requireAsked(id);
            };
            s.onUploadProgress = [](const std::string&, int32_t, int32_t) { std::abort(); };
            s.onUploadComplete = [](const std::string&) { std::abort(); };
        });
        client.onFileChannelOpen();
        size_t pos = 0;
        while (pos + 3 <= size) {
            const uint8_t tag = data[pos];
            const size_t length = std::min<size_t>(size - pos - 3, data[pos + 1] | (data[pos + 2] << 8));
            const uint8_t* body = data + pos + 3;
            pos += 3 + length;
            const std::string n = std::to_string(tag >> 4);
            if (tag & 2) client.requestDirectory("/p", "r" + n);
            if (tag & 4) {
                asked |= 1u << (tag >> 4);
                client.downloadFile("/host/f", "d" + n, scratch + "/f" + n, (tag & 0x80) != 0);
            }
            if (tag & 1) {
                client.onFileChannelBinary(reinterpret_cast<const std::byte*>(body), length);
            } else {
                auto message =
                    quorvin::checked::parseBounded(std::string_view(reinterpret_cast<const char*>(body), length));
                if (!message.is_discarded()) {
                    try {
                        client.onFileChannelJson(message);
                    } catch (const json::exception&) {
                        // The channel layer drops a message whose reply cannot be serialised.
                    }
                }
            }
            if (tag & 8) client.cancelFileTransfer("d" + n);
            if (client.collectedListingBytes() > ViewerFileClient::kMaxListingBytes) std::abort();
        }
        client.endSession();
        client.dropDownloads();
        if (client.collectedListingBytes() != 0 || client.isFileTransferActive()) std::abort();
    }
    // Whatever completed is removed, so the folder stays small between runs.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ec)) std::filesystem::remove(entry.path(), ec);
    return 0;
}
