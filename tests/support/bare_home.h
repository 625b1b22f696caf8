// A fresh, empty home folder for a program run in a test, with the desktop's user folders
// (XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR) inside it,
// none of them made: whatever the program creates shows as an entry of the home.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvin::test {

class BareHome {
public:
    const std::string& path() const { return dir_.path(); }
    // The environment of a run in this home: no display, no session bus, nothing inherited.
    std::vector<std::string> env() const {
        const std::string h = dir_.path();
        return {"HOME=" + h,
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_CACHE_HOME=" + h + "/cache",
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_RUNTIME_DIR=" + h + "/runtime",
                "PATH=/usr/bin:/bin",
                "LANG=C.UTF-8"};
    }
    // Everything the run left in the home, by its path below it.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            out.push_back(std::filesystem::relative(it->path(), dir_.path()).string());
        }
        return out;
    }

private:
    TempDir dir_;
};

}  // namespace quorvin::test
