// The viewer's answers to --help and --version, and its refusal of anything else.
#include "app/command_line.h"

#include <cstdio>
#include <string_view>

#include "base/build_info.h"

namespace quorvin {
namespace {

std::string programName(const char* argv0) {
    std::string_view name = argv0 != nullptr && *argv0 != '\0' ? argv0 : "quorvin-viewer";
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

std::string versionText() {
    return "Quorvin Viewer " + std::string(build::kVersion) + " (build " + std::to_string(build::kNumber) + ")\n";
}

std::string helpText(const std::string& program) {
    return "Usage: " + program +
           " [OPTION]\n"
           "Shares this computer's screens, sound, clipboard, files and input with the viewers its\n"
           "user lets in, and connects to another computer by its nine-digit code. Without an\n"
           "option it opens its main window.\n"
           "\n"
           "  -h, --help     print this help and exit\n"
           "  -V, --version  print the version and exit\n"
           "\n"
           "Settings, saved devices and recent connections: $XDG_DATA_HOME/QuorvinViewer\n"
           "(~/.local/share/QuorvinViewer); the log: $XDG_STATE_HOME/QuorvinViewer/logs\n"
           "(~/.local/state/QuorvinViewer/logs).\n";
}

}  // namespace

std::optional<CommandLineAnswer> answerViewerCommandLine(int argc, const char* const* argv) {
    if (argc <= 1 || argv == nullptr) return std::nullopt;
    const std::string program = programName(argv[0]);
    // The first argument decides: a help or version request is answered whatever follows it,
    // as the usual tools do; the program takes no other argument.
    const std::string_view arg = argv[1] != nullptr ? argv[1] : "";
    if (arg == "--help" || arg == "-h") return CommandLineAnswer{0, helpText(program), {}};
    if (arg == "--version" || arg == "-V") return CommandLineAnswer{0, versionText(), {}};
    const bool option = arg.size() > 1 && arg[0] == '-';
    // What the user typed goes back in the line only as far as it is printable.
    std::string shown;
    for (const char c : arg.substr(0, 80)) shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return CommandLineAnswer{2, {},
                             program + (option ? ": unknown option '" : ": unexpected argument '") + shown +
                                 "' (try '" + program + " --help')\n"};
}

int printCommandLineAnswer(const CommandLineAnswer& answer) {
    if (!answer.out.empty()) std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
    if (!answer.err.empty()) std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return answer.status;
}

}  // namespace quorvin
