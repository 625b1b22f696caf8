// The main window's position switch and its title; see main_window_placement.h.
#include "app/main_window_placement.h"

#include "base/logger.h"
#include "base/switches.h"

namespace quorvin::app {

namespace {

constexpr int kMaxCoordinate = 32767;

std::optional<int> coordinate(std::string_view text) {
    // Digits only: no sign, no blanks; five at most keeps the sum below from overflowing.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > kMaxCoordinate) return std::nullopt;
    return value;
}

}  // namespace

std::optional<WindowPosition> parseWindowPosition(std::string_view text) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma + 1 >= text.size()) return std::nullopt;
    const auto x = coordinate(text.substr(0, comma));
    const auto y = coordinate(text.substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return WindowPosition{*x, *y};
}

std::optional<WindowPosition> configuredMainWindowPosition() {
    const char* value = switches::read({}, "QUORVIN_MAIN_WINDOW_POSITION");
    if (!value || !*value) return std::nullopt;
    const auto position = parseWindowPosition(value);
    if (!position) {
        Logger::log(LogLevel::Basic, "App",
                    "QUORVIN_MAIN_WINDOW_POSITION \"%s\" refused (wanted X,Y from 0 to %d): centring the window", value,
                    kMaxCoordinate);
    }
    return position;
}

std::string mainWindowTitle(const std::string& nickname) {
    // Parentheses, not the dash of the connection windows' titles ("Quorvin Viewer — CODE").
    return nickname.empty() ? std::string("Quorvin Viewer") : "Quorvin Viewer (" + nickname + ")";
}

}  // namespace quorvin::app
