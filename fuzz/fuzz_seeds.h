// Seed inputs for the fuzz targets: a target started on an empty corpus folder writes a few
// small inputs of its own there first, so a run starts from messages that reach deep paths.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvin::fuzz {

// Appends one record of a seed in the framing the message-stream targets read: a tag byte, the
// body's length in two bytes (low first), the body.
inline void appendRecord(std::string& out, uint8_t tag, std::string_view body) {
    out.push_back(static_cast<char>(tag));
    out.push_back(static_cast<char>(body.size() & 0xFF));
    out.push_back(static_cast<char>(body.size() >> 8));
    out.append(body);
}

// Writes one seed as folder/seed-N.
inline void writeSeedFile(const std::filesystem::path& folder, size_t index, const void* data, size_t size) {
    std::ofstream out(folder / ("seed-" + std::to_string(index)), std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Writes every seed of a list (byte vectors, strings) as folder/seed-0, seed-1, …
template <class Seeds>
inline void writeSeedFiles(const std::filesystem::path& folder, const Seeds& seeds) {
    size_t index = 0;
    for (const auto& seed : seeds) writeSeedFile(folder, index++, seed.data(), seed.size());
}

// Calls `write` for every corpus folder on the command line that exists and is empty.
inline void seedEmptyCorpusFolders(int argc, char** argv,
                                   const std::function<void(const std::filesystem::path&)>& write) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-') continue;
        std::error_code ec;
        const std::filesystem::path folder(arg);
        if (std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec)) write(folder);
    }
}

// The same for targets whose seeds are texts: each one is written as it is.
template <size_t N>
inline void seedEmptyCorpusFolders(int argc, char** argv, const char* const (&texts)[N]) {
    seedEmptyCorpusFolders(argc, argv, [&texts](const std::filesystem::path& folder) {
        for (size_t i = 0; i < N; ++i) writeSeedFile(folder, i, texts[i], std::char_traits<char>::length(texts[i]));
    });
}

}  // namespace quorvin::fuzz

namespace quorvin::fuzz {

// A scratch folder under /tmp for a target that needs real files, made once and removed with
// everything in it when the program exits (a campaign's normal end, a smoke run's end).
inline const std::string& scratchFolder(const char* prefix) {
    struct Folder {
        std::string path;
        explicit Folder(const char* prefix) {
            std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder(prefix);
    return folder.path;
}

}  // namespace quorvin::fuzz
