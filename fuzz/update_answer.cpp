// Fuzzes what the update server and an update package hand the updater: the check's answer and
// the package manifest, both read with the checked readers.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "updates/check_answer.h"
#include "updates/update_package.h"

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
