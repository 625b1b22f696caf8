// A main() for the fuzz targets without libFuzzer: the suite's smoke run, built with the normal
// sanitizer build. It lets the target write its seeds into a fresh folder (its own
// LLVMFuzzerInitialize, as on an empty corpus), feeds every seed to LLVMFuzzerTestOneInput, then a
// fixed number of simple mutations of them (byte flips, truncations, splices, inserted and
// repeated bytes) drawn from a seeded generator, so a run is the same every time and a crash
// reproduces from its command line. It ends with status 0, or stops in the sanitizer or the
// target's own check like a libFuzzer run would.
//
// Usage: fuzz_smoke_<name> [-runs=N] [-max_total_time=S] [FILE...]: with files, just those inputs
// (a crash a campaign saved); else the seeds and N mutations (default 2000), stopping early once S
// seconds (default 10) have passed: a slow target on a loaded machine runs a shorter prefix of the
// same sequence, never a different one.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void runOne(const Bytes& input) {
    // A copy of exactly the input's size, so a read past its end is one the sanitizer sees.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(input.size(), 1)]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// One mutation of `base`, with `other` for splices.
Bytes mutate(const Bytes& base, const Bytes& other, std::mt19937& rng) {
    Bytes out = base;
    auto pick = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an edge value
                if (!out.empty()) {
                    static const uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '"', '{', '9', '-', '\\'};
                    out[pick(out.size())] = kEdges[rng() % sizeof(kEdges)];
                }
                break;
            case 2:  // truncate
                out.resize(pick(out.size() + 1));
                break;
            case 3: {  // splice: a head of this one and a tail of the other
                const size_t head = pick(out.size() + 1);
                const size_t tail = pick(other.size() + 1);
                out.resize(head);
                out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(tail), other.end());
                break;
            }
            case 4: {  // insert random bytes
                const size_t at = pick(out.size() + 1);
                const size_t n = 1 + pick(8);
                Bytes bytes(n);
                for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
                break;
            }
            case 5: {  // repeat a piece
                if (out.empty()) break;
                const size_t from = pick(out.size());
                const size_t n = 1 + pick(std::min<size_t>(out.size() - from, 32));
                const Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(from),
                                  out.begin() + static_cast<std::ptrdiff_t>(from + n));
                const size_t at = pick(out.size() + 1);
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
                break;
            }
            default: {  // erase a piece
                if (out.empty()) break;
                const size_t from = pick(out.size());
                const size_t n = 1 + pick(out.size() - from);
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(from),
                          out.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
        }
    }
    if (out.size() > 1 << 16) out.resize(1 << 16);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 2000;
    long maxSeconds = 10;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) {
            maxSeconds = std::strtol(argv[i] + 16, nullptr, 10);
        } else {
            files.emplace_back(argv[i]);
        }
    }

    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "quorvin-fuzz-seeds-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path seedFolder(pattern);
    // The target sees the seed folder as libFuzzer's corpus argument (or the files given).
    std::vector<std::string> args = {argv[0]};
    if (files.empty()) args.push_back(seedFolder.string());
    for (const auto& f : files) args.push_back(f.string());
    std::vector<char*> targetArgv;
    for (auto& a : args) targetArgv.push_back(a.data());
    targetArgv.push_back(nullptr);
    int targetArgc = static_cast<int>(args.size());
    char** targetArgvp = targetArgv.data();
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&targetArgc, &targetArgvp);

    if (!files.empty()) {
        for (const auto& f : files) runOne(readFile(f));
        std::filesystem::remove_all(seedFolder, ec);
        std::printf("fuzz smoke: %zu input(s) ran\n", files.size());
        return 0;
    }

    std::vector<Bytes> seeds;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(seedFolder, ec)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) seeds.push_back(readFile(n));
    std::filesystem::remove_all(seedFolder, ec);
    // Targets without seeds of their own still get the empty input and a few bytes.
    seeds.push_back({});
    seeds.push_back({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    for (const auto& s : seeds) runOne(s);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    std::mt19937 rng(0x51ed5eed);
    long ran = 0;
    for (; ran < runs && std::chrono::steady_clock::now() < deadline; ++ran) {
        const Bytes& base = seeds[rng() % seeds.size()];
        const Bytes& other = seeds[rng() % seeds.size()];
        runOne(mutate(base, other, rng));
    }
    std::printf("fuzz smoke: %zu seed(s), %ld of %ld mutation(s) ran\n", seeds.size() - 2, ran, runs);
    return 0;
}
