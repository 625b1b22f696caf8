// Registration of the program's fonts for this process only (fontconfig application fonts).
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "app/gtk/app_delegate.h"
#include "ui/theme.h"

namespace quorvin::theme {

namespace {

bool isFile(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's own resource folder first (next to the executable, or the installed share
// folder), then where Debian's font packages put the same faces.
std::vector<std::string> resourceFolders() {
    std::vector<std::string> out;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        out.push_back(dir + "/resources/fonts");
        out.push_back(dir + "/../share/quorvin-viewer/fonts");
    }
    out.push_back("/usr/share/fonts/truetype/inter");
    out.push_back("/usr/share/fonts/opentype/inter");
    out.push_back("/usr/share/fonts/truetype/jetbrains-mono");
    return out;
}

}  // namespace

int RegisterBundleFonts() {
    static const char* const kFonts[] = {"Inter-Regular", "Inter-SemiBold", "Inter-Bold", "JetBrainsMono-Bold"};
    FcConfig* config = FcConfigGetCurrent();
    int registered = 0;
    const auto folders = resourceFolders();
    for (const char* name : kFonts) {
        for (const auto& dir : folders) {
            bool done = false;
            for (const char* ext : {".ttf", ".otf"}) {
                const std::string path = dir + "/" + name + ext;
                if (!isFile(path)) continue;
                if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) ++registered;
                done = true;  // failures are ignored, like a missing file
                break;
            }
            if (done) break;
        }
    }
    // Faces looked up before this registration are looked up again.
    Theme::forgetFonts();
    return registered;
}

}  // namespace quorvin::theme
