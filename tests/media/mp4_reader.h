// What the recording tests read MP4 files with: a box-level reader (sizes, order, table
// entries, as the file says them) and a playback check through libavformat/libavcodec, which
// demux and decode the file the way players do.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::test::mp4 {

// Reads MP4 data at two levels. The box side walks the bytes into a tree of boxes whose payload
// pointers lead back into the loaded file; a slash path picks one box out of that tree, and the
// table readers turn its payload into numbers. The playback side ignores that tree: it opens the
// path through libavformat, decodes the packets of each stream that has a decoder, and returns
// totals to compare. Integers in the file are big-endian, so they are assembled byte by byte,
// whatever the machine's order or the pointer's alignment.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// One node of the tree. The payload is borrowed, so a Box is usable only while the buffer it was
// parsed from lives.
struct Box {
    std::string type;
    uint64_t offset = 0;   // of the header in the file
    uint64_t size = 0;     // header included
    uint64_t header = 8;   // 8, or 16 with a 64-bit size
    std::vector<Box> children;
    const uint8_t* payload = nullptr;  // into the file's bytes
    uint64_t payloadSize() const { return size - header; }
};

// Boxes that hold only boxes (after a fixed prefix for the sample entries and "stsd").
inline uint64_t childPrefix(const std::string& t) {
    // Plain containers: the first child header follows the box's own header directly.
    if (t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "dinf" || t == "edts") return 0;
    // Version and flags (4 bytes), then an entry count (4 bytes), come before the first child.
    if (t == "stsd" || t == "dref") return 8;
    // The fixed fields of a video sample entry. An avc1 box at offset 100 with an 8-byte header
    // has its first child at 100 + 8 + 78 = 186.
    if (t == "avc1") return 78;
    if (t == "mp4a") return 28;
    // Marks a leaf: the parser keeps its payload but looks for no boxes inside.
    return UINT64_MAX;
}

// Parses the sibling boxes in [from, to) and recurses into containers. `ok` is only ever cleared,
// never set, so the caller starts it as true and one bad box at any depth leaves it false.
inline std::vector<Box> parseBoxes(const uint8_t* base, uint64_t from, uint64_t to, bool* ok) {
    std::vector<Box> out;
    uint64_t pos = from;
    while (pos + 8 <= to) {
        Box b;
        b.offset = pos;
        b.size = be32(base + pos);
        b.type.assign(reinterpret_cast<const char*>(base + pos + 4), 4);
        // A 32-bit size of 1 means the real size is in the 8 bytes after the type, which makes the
        // header 16 bytes long.
        if (b.size == 1) {
            if (pos + 16 > to) break;
            b.size = be64(base + pos + 8);
            b.header = 16;
        }
        // A size smaller than the header would stop the walk from advancing, and one past `to`
        // would leave the parent. Either ends this level, keeping the boxes read so far; a size
        // field of 0 is refused here too.
        if (b.size < b.header || pos + b.size > to) {
            *ok = false;
            return out;
        }
        b.payload = base + pos + b.header;
        const uint64_t prefix = childPrefix(b.type);
        // A container too short for its prefix stays in the tree without children, and `ok` is not
        // touched.
        if (prefix != UINT64_MAX && prefix <= b.payloadSize())
            b.children = parseBoxes(base, pos + b.header + prefix, pos + b.size, ok);
        out.push_back(std::move(b));
        pos += b.size ? out.back().size : 8;
    }
    // The boxes must fill the range exactly: 1 to 7 stray bytes, or a 64-bit header cut short, end
    // the loop early and show up here.
    if (pos != to) *ok = false;
    return out;
}

// Owns the bytes that the boxes point into. Moving a File keeps that buffer and so the pointers; a
// copy's boxes would still point into the original's bytes.
struct File {
    std::vector<uint8_t> bytes;
    std::vector<Box> top;
    bool ok = true;

    static File load(const std::string& path) {
        File f;
        std::ifstream in(path, std::ios::binary);
        f.bytes.assign(std::istreambuf_iterator<char>(in), {});
        // Parsing comes after the bytes are in their final place, since the tree stores addresses
        // into them. With zero bytes, `top` is empty and `ok` stays true.
        f.top = parseBoxes(f.bytes.data(), 0, f.bytes.size(), &f.ok);
        return f;
    }
    static File of(std::vector<uint8_t> bytes) {
        File f;
        f.bytes = std::move(bytes);
        f.top = parseBoxes(f.bytes.data(), 0, f.bytes.size(), &f.ok);
        return f;
    }
    std::vector<std::string> topTypes() const {
        std::vector<std::string> t;
        for (const auto& b : top) t.push_back(b.type);
        return t;
    }
    // A path like "moov/trak[1]/mdia/minf/stbl/stts" (the index picks among equal siblings).
    const Box* find(const std::string& path) const {
        const std::vector<Box>* level = &top;
        const Box* found = nullptr;
        size_t start = 0;
        // Each round resolves one path part among the current siblings. The last part sets `start`
        // to size + 1, which ends the loop.
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            std::string part = path.substr(start, end - start);
            int index = 0;
            if (auto br = part.find('['); br != std::string::npos) {
                index = std::stoi(part.substr(br + 1));
                part = part.substr(0, br);
            }
            found = nullptr;
            for (const auto& b : *level) {
                // The index drops only on a matching type: for "trak[1]" the first trak takes it
                // from 1 to 0 and the second is chosen, whatever lies between.
                if (b.type == part && index-- == 0) {
                    found = &b;
                    break;
                }
            }
            if (!found) return nullptr;
            level = &found->children;
            start = end + 1;
        }
        return found;
    }
};

// The {count, value} pairs of a table box (stts) or the values of a list box (stss, stsz
// without a fixed size, stco, co64), after version/flags.
inline std::vector<std::pair<uint32_t, uint32_t>> sttsEntries(const Box& b) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const uint32_t n = be32(b.payload + 4);
    // Pairs start after version/flags and the count, 8 bytes each: pair 1 has its count at 16 and
    // its value at 20.
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(be32(b.payload + 8 + 8 * i), be32(b.payload + 12 + 8 * i));
    return out;
}
inline std::vector<uint64_t> listEntries(const Box& b) {
    std::vector<uint64_t> out;
    const bool sizes = b.type == "stsz";
    // In stsz the common sample size sits between version/flags and the count, so the count is 4
    // bytes further on.
    const uint8_t* p = b.payload + (sizes ? 8 : 4);
    const uint32_t n = be32(p);
    for (uint32_t i = 0; i < n; ++i) {
        if (b.type == "co64") {
            out.push_back(be64(p + 4 + 8 * i));
        } else {
            out.push_back(be32(p + 4 + 4 * i));
        }
    }
    return out;
}

// What libavformat and libavcodec make of a file: its streams, duration, and every packet
// decoded (errors counted).
struct Playback {
    // Stays false if the file can't be opened or its streams can't be probed; the other fields
    // then keep their defaults.
    bool opened = false;
    int videoStreams = 0, audioStreams = 0;
    std::string videoCodec, audioCodec;
    double durationS = 0;
    int videoPackets = 0, audioPackets = 0;
    int videoFrames = 0;
    // Counted per channel: a 1024-sample stereo frame adds 1024.
    int64_t audioSamples = 0;
    // Sums decoders that fail to open, packets refused, failed receives, pictures flagged as
    // damaged, and a read that fails before the end of the file.
    int decodeErrors = 0;
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
    double audioStartS = 0;  // the sound track's first presentation time
    std::vector<uint8_t> firstLuma;  // the first decoded picture's luma, row by row
};

inline Playback play(const std::string& path) {
    Playback r;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return r;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    r.opened = true;
    // The container's duration is in microseconds (AV_TIME_BASE); an unknown one is negative and
    // becomes 0.
    r.durationS = fmt->duration > 0 ? static_cast<double>(fmt->duration) / AV_TIME_BASE : 0;
    // Indexed by stream number; a null slot means that stream's packets are skipped.
    std::vector<AVCodecContext*> decoders(fmt->nb_streams, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        const char* name = avcodec_get_name(par->codec_id);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++r.videoStreams;
            r.videoCodec = name;
            r.width = par->width;
            r.height = par->height;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++r.audioStreams;
            r.audioCodec = name;
            r.sampleRate = par->sample_rate;
            r.channels = par->ch_layout.nb_channels;
            const AVStream* st = fmt->streams[i];
            // Start times count in the stream's own time base: 1024 at 1/48000 is about 0.021 s.
            r.audioStartS = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time * av_q2d(st->time_base);
        }
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) continue;
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, par);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
            ++r.decodeErrors;
            continue;
        }
        decoders[i] = ctx;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&](AVCodecContext* ctx) {
        while (true) {
            const int rc = avcodec_receive_frame(ctx, frame);
            // Not errors: the decoder wants another packet, or it has been flushed and is empty.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                ++r.decodeErrors;
                return;
            }
            if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
                if (r.videoFrames++ == 0) {
                    // Rows can be padded, so each is copied from its linesize offset but only
                    // `width` bytes long, leaving the picture tightly packed.
                    for (int y = 0; y < frame->height; ++y)
                        r.firstLuma.insert(r.firstLuma.end(), frame->data[0] + y * frame->linesize[0],
                                           frame->data[0] + y * frame->linesize[0] + frame->width);
                }
                if (frame->decode_error_flags) ++r.decodeErrors;
            } else {
                r.audioSamples += frame->nb_samples;
            }
            av_frame_unref(frame);
        }
    };
    while (true) {
        const int rc = av_read_frame(fmt, pkt);
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            ++r.decodeErrors;
            break;
        }
        const unsigned si = static_cast<unsigned>(pkt->stream_index);
        if (si < decoders.size() && decoders[si]) {
            if (decoders[si]->codec_type == AVMEDIA_TYPE_VIDEO) ++r.videoPackets;
            else ++r.audioPackets;
            if (avcodec_send_packet(decoders[si], pkt) < 0) ++r.decodeErrors;
            // Emptying the decoder after each packet leaves it room to accept the next one.
            drain(decoders[si]);
        }
        av_packet_unref(pkt);
    }
    for (auto* ctx : decoders) {
        if (!ctx) continue;
        // A null packet starts the flush: decoders may hold frames back for reordering or delay,
        // and without this the last ones would be missing from the totals.
        avcodec_send_packet(ctx, nullptr);
        drain(ctx);
    }
    for (auto*& ctx : decoders) avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return r;
}

}  // namespace quorvin::test::mp4
