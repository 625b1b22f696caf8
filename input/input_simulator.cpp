// The input injector (not yet wired); see input_simulator.h.
#include "input/input_simulator.h"

#include "base/logger.h"

namespace quorvin::input {

void InputSimulator::handleEvent(const nlohmann::json&) {}

void InputSimulator::setScreenSize(int32_t width, int32_t height) {
    width_.store(width);
    height_.store(height);
    Logger::log(LogLevel::Basic, "Host", "setScreenSize: %dx%d", width, height);
}

void InputSimulator::setScreenOffset(int32_t x, int32_t y) {
    x_.store(x);
    y_.store(y);
    Logger::log(LogLevel::Basic, "Host", "setScreenOffset: %d, %d", x, y);
}

}  // namespace quorvin::input
