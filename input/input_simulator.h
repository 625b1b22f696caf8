// The host's input injector: turns viewers' JSON input events into system input events placed
// on the target display.
// NOT YET WIRED: event injection has not landed; the geometry is kept and the events dropped.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvin::input {

class InputSimulator {
public:
    void handleEvent(const nlohmann::json& event);
    void setScreenSize(int32_t width, int32_t height);
    void setScreenOffset(int32_t x, int32_t y);
    int32_t screenWidth() const { return width_.load(); }
    int32_t screenHeight() const { return height_.load(); }
    int32_t offsetX() const { return x_.load(); }
    int32_t offsetY() const { return y_.load(); }

private:
    std::atomic<int32_t> width_{0}, height_{0}, x_{0}, y_{0};
};

}  // namespace quorvin::input
