// Fuzzes the reader of a recording's journal, the side file a program that died mid-recording
// leaves behind (cut short, torn, or damaged on the disk). The first 8 bytes of the input are
// the size of the recording's file (its lowest bit also asks for every record's checksum to be
// made right first, so that damage inside the records reaches their checks); the journal
// follows. An index it returns must be one the
// muxer could have written: a first keyframe, strictly rising times, sizes that add up, sound
// bytes matching their table, and video inside the file.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "media/mp4_journal.h"

namespace {


std::vector<uint8_t> withFileSize(uint64_t size, const std::vector<uint8_t>& journal) {
    // Made at its final size: GCC 12 misreads an insert at the end of the 8-byte head as writing
    // past it.
    std::vector<uint8_t> out(8 + journal.size());
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
    std::copy(journal.begin(), journal.end(), out.begin() + 8);
    return out;
}

void writeSeeds(const std::filesystem::path& folder) {
    quorvin::media::Mp4JournalHead head;
    head.width = 320;
    head.height = 240;
    head.audioRate = 48000;
    head.audioChannels = 2;
    head.mdatStart = 32;
    std::vector<uint8_t> journal = quorvin::media::encodeJournalHead(head);
    const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1F}, pps = {0x68, 0xEB};
    const quorvin::media::Mp4VideoSample video[2] = {{100, 0, true}, {40, 33, false}};
    const quorvin::media::Mp4AudioSample audio[1] = {{6, 1024}};
    const uint8_t sound[6] = {1, 2, 3, 4, 5, 6};
    quorvin::media::Mp4JournalCheckpoint c;
    c.videoBytes = 140;
    c.sps = &sps;
    c.pps = &pps;
    c.video = video;
    c.videoCount = 2;
    c.audio = audio;
    c.audioCount = 1;
    c.audioData = sound;
    c.audioDataBytes = sizeof sound;
    const auto entry = quorvin::media::encodeJournalCheckpoint(c);
    journal.insert(journal.end(), entry.begin(), entry.end());
    const std::vector<std::vector<uint8_t>> seeds = {
        withFileSize(1000, journal),
        withFileSize(1001, journal),                                                   // checksums made right
        withFileSize(100, journal),                                                    // video past the file
        withFileSize(1000, std::vector<uint8_t>(journal.begin(), journal.end() - 3)),  // torn entry
    };
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t fileSize = 0;
    const size_t sizeBytes = size < 8 ? size : 8;
    for (size_t i = 0; i < sizeBytes; ++i) fileSize = (fileSize << 8) | data[i];
    std::vector<uint8_t> journal(data + sizeBytes, data + size);
    if (fileSize & 1) {
        size_t pos = 8;
        while (pos + 8 <= journal.size()) {
            const uint8_t* p = journal.data() + pos + 4;
            const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            if (journal.size() - pos - 8 < len + 4) break;
            const uint32_t sum = quorvin::media::mp4JournalChecksum(journal.data() + pos, 8 + len);
            for (int i = 0; i < 4; ++i) journal[pos + 8 + len + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
            pos += 12 + len;
        }
    }
    std::string why;
    const auto index = quorvin::media::parseMp4Journal(journal.data(), journal.size(), fileSize, &why);
    (void)quorvin::media::parseMp4Journal(nullptr, 0, fileSize, nullptr);
    if (!index) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (index->video.empty() || !index->video.front().keyframe || index->sps.empty() || index->pps.empty())
        __builtin_trap();
    uint64_t bytes = 0;
    for (size_t i = 0; i < index->video.size(); ++i) {
        if (i > 0 && index->video[i].dts <= index->video[i - 1].dts) __builtin_trap();
        bytes += index->video[i].size;
    }
    if (bytes != index->videoBytes || index->head.mdatStart + 16 + bytes > fileSize) __builtin_trap();
    uint64_t sound = 0;
    for (const auto& a : index->audio) sound += a.bytes;
    if (sound != index->audioData.size()) __builtin_trap();
    return 0;
}
