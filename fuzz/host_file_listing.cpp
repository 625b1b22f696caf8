// Fuzzes the host's folder listing with the names a folder may hold: every input becomes a
// folder of files with those names (any bytes but "/" and NUL, UTF-8 or not), listed through
// the file service. Each page must be a message the channel can carry (strict UTF-8, under
// the channel's message limit), and the pages together must name every visible file once, in
// its replaced form.
//
// Input: names separated by NUL bytes; an input of only one name repeats it with a counter so
// a big folder is tried too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "filetransfer/host_file_channel.h"
#include "fuzz/fuzz_seeds.h"
#include "signaling/signaling_messages.h"

using json = nlohmann::json;

namespace {

std::string scratch;
// The channel refuses a message above this many bytes.
constexpr size_t kMessageLimit = 65535;
constexpr size_t kMaxNames = 400;

void writeSeeds(const std::filesystem::path& folder) {
    const std::string seeds[] = {
        std::string("a\0b\0.hidden\0c d", 15),
        std::string("\xff\xfe\0ok\0\xc3\x28\0\xe2\x82", 12),
        std::string(200, 'n'),
        std::string("\x01\x1f\x7f\0\"\\\0\xed\xa0\x80", 10),
    };
    size_t index = 0;
    for (const auto& s : seeds) quorvin::fuzz::writeSeedFile(folder, index++, s.data(), s.size());
}

std::set<std::string> namesOf(const uint8_t* data, size_t size) {
    std::set<std::string> names;
    std::string current;
    auto take = [&] {
        if (current.size() > 255) current.resize(255);
        if (!current.empty() && current != "." && current != "..") names.insert(current);
        current.clear();
    };
    for (size_t i = 0; i < size && names.size() < kMaxNames; ++i) {
        if (data[i] == 0) take();
        else if (data[i] != '/') current.push_back(static_cast<char>(data[i]));
    }
    take();
    if (names.size() == 1) {
        const std::string base = names.begin()->substr(0, 240);
        for (size_t i = 0; i < kMaxNames; ++i) names.insert(base + std::to_string(i));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    scratch = quorvin::fuzz::scratchFolder("quorvin-fuzz-listing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = scratch + "/f";
    std::filesystem::remove_all(folder);
    ::mkdir(folder.c_str(), 0755);
    std::multiset<std::string> expected;
    for (const auto& name : namesOf(data, size)) {
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) continue;  // a name the file system will not take
        ::close(fd);
        if (name[0] != '.') expected.insert(quorvin::signaling::serializableText(name));
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool last = false;
    std::multiset<std::string> listed;
    quorvin::filetransfer::HostFileService::Hooks hooks;
    hooks.permission = [](const std::string&) -> std::optional<bool> { return true; };
    hooks.send = [&](const std::string&, const json& m) {
        const std::string text = m.dump();  // strict: throws, and so fails, on a bad name
        if (text.size() > kMessageLimit) std::abort();
        std::lock_guard<std::mutex> lock(mutex);
        if (m.value("error", "") != "") std::abort();
        for (const auto& entry : m["entries"]) listed.insert(entry["name"].get<std::string>());
        if (!m.value("more", false)) last = true;
        cv.notify_all();
        return true;
    };
    hooks.bufferedAmount = [](const std::string&) -> std::optional<size_t> { return 0; };
    quorvin::filetransfer::HostFileService service(hooks);
    service.onJson("s", json{{"type", "dir-request"}, {"requestId", "r"}, {"path", folder}});
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return last; });
    if (listed != expected) std::abort();
    return 0;
}
