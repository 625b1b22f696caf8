// Headless system audio: no sound server answers anywhere.
#include "platform/system_audio.h"

namespace quorvin::platform::headless {
namespace {

class HeadlessSystemAudio final : public SystemAudio {
public:
    bool serverAnswersAt(const std::string&) override { return false; }
};

}  // namespace

std::shared_ptr<SystemAudio> makeSystemAudio() { return std::make_shared<HeadlessSystemAudio>(); }

}  // namespace quorvin::platform::headless
