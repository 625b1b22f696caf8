// Fuzzes the viewer's sound path with what the network can send it: a sequence of steps, each a
// command byte, then (for a datagram) a 16-bit length and the bytes. Command 0 hands the
// datagram to the player holder as the receive thread would; 1 pulls as the output would (the
// next byte picks the size); 2 replaces the player; 3 restarts its decoder. Whatever arrives,
// the queue stays within its bound and in sequence order, and a pull fills exactly what it asks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "media/audio_player.h"
#include "media/opus_codec.h"
#include "transport/media_datagram.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Decoder and queue alone; the fuzzer pulls in the output's place.
class DecodeOnlyPlayer final : public AudioPlayer {
public:
    bool start(int rate, int channels) override { return running_ = initDecoder(rate, channels); }
    void stop() override {
        running_ = false;
        destroyDecoder();
    }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

void writeSeeds(const std::filesystem::path& folder) {
    int err = 0;
    auto encoder = quorvin::media::OpusFrameEncoder::create(quorvin::media::OpusEncoderSettings{}, &err);
    if (!encoder) return;
    std::vector<float> pcm(1920);
    auto datagramStep = [&](std::vector<uint8_t>& seed, uint16_t seq) {
        for (size_t i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(0.4 * std::sin(0.13 * (i + seq * 960)));
        uint8_t packet[400];
        const int len = encoder->encode(pcm.data(), 960, packet, sizeof(packet));
        if (len <= 0) return;
        const auto d = quorvin::buildAudioDatagram(seq, 12.5, std::span<const uint8_t>(packet, static_cast<size_t>(len)));
        seed.push_back(0);
        seed.push_back(static_cast<uint8_t>(d.size()));
        seed.push_back(static_cast<uint8_t>(d.size() >> 8));
        seed.insert(seed.end(), d.begin(), d.end());
    };
    std::vector<uint8_t> inOrder, shuffled, wrap;
    for (uint16_t s = 1; s <= 3; ++s) datagramStep(inOrder, s);
    inOrder.insert(inOrder.end(), {1, 200, 1, 7});
    for (uint16_t s : {5, 7, 6, 6, 4}) datagramStep(shuffled, s);
    shuffled.insert(shuffled.end(), {1, 255, 2, 3});
    for (uint16_t s : {65534, 1, 65535, 0}) datagramStep(wrap, s);
    wrap.insert(wrap.end(), {1, 90, 3, 1, 10});
    const std::vector<uint8_t>* seeds[] = {&inOrder, &shuffled, &wrap};
    for (size_t i = 0; i < std::size(seeds); ++i) quorvin::fuzz::writeSeedFile(folder, i, seeds[i]->data(), seeds[i]->size());
}

void checkQueue(const AudioPlayer& player) {
    const auto seqs = player.queuedSequences();
    check(seqs.size() <= AudioPlayer::kMaxQueuedFrames);
    for (size_t i = 1; i < seqs.size(); ++i) check(static_cast<int16_t>(static_cast<uint16_t>(seqs[i] - seqs[i - 1])) > 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    AudioPlayerHolder holder;
    auto fresh = [&] {
        auto p = std::make_unique<DecodeOnlyPlayer>();
        check(p->start(48000, 2));
        DecodeOnlyPlayer* raw = p.get();
        holder.replace(std::move(p));
        return raw;
    };
    DecodeOnlyPlayer* player = fresh();
    std::vector<float> out;
    size_t i = 0;
    while (i < size) {
        const uint8_t cmd = data[i++] & 3;
        if (cmd == 0) {
            if (i + 2 > size) break;
            size_t len = static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8;
            i += 2;
            len = std::min({len, size - i, quorvin::kMaxMediaDatagramBytes});
            const std::span<const uint8_t> datagram(data + i, len);
            const bool fed = holder.feedDatagram(datagram);
            check(fed == quorvin::parseAudioDatagram(datagram).has_value());
            i += len;
        } else if (cmd == 1) {
            if (i >= size) break;
            const int frames = data[i++] * 23;  // up to 5865 frames, past one whole queue's frame
            out.assign(static_cast<size_t>(frames) * 2 + 8, 1234.0f);
            check(player->pullPcm(out.data(), frames) == frames);
            for (size_t k = static_cast<size_t>(frames) * 2; k < out.size(); ++k) check(out[k] == 1234.0f);
        } else if (cmd == 2) {
            player = fresh();
        } else {
            check(player->initDecoder(48000, 2));
        }
        checkQueue(*player);
    }
    return 0;
}
