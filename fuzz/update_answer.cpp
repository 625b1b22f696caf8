// Fuzzes what the update server and an update package hand the updater: the check's answer and
// the package manifest, both read with the checked readers.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "updates/check_answer.h"
#include "updates/update_package.h"

namespace {

const char* const kSeeds[] = {
    R"({"hasUpdate":true,"version":"1.0.9","buildNumber":109,"fileHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","fileSize":1048576,"mandatory":false,"minBuild":100,"downloadUrl":"/updates/quorvin-1.0.9.tar.gz","releaseNotes":[{"language":"en","title":"Fixes","body":"Faster start."},{"language":"de","title":"Korrekturen","body":"Schneller."}]})",
    R"({"hasUpdate":false})",
    R"({"version":"1.0.9","buildNumber":109,"files":[{"path":"bin/quorvin-viewer","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},{"path":"share/quorvin/strings.json","sha256":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}]})",
    R"({"version":"1.0.9","buildNumber":2147483648,"files":[{"path":"../etc/passwd","sha256":"00"},{"path":"//host/x"},7]})",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)quorvin::updates::parseCheckAnswer(text);
    } catch (const std::runtime_error&) {
    }
    std::string error;
    (void)quorvin::updates::parseManifest(text, error);
    return 0;
}
