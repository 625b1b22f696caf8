// A test fixture whose data folder (XDG_DATA_HOME) is a fresh temporary folder, with helpers
// to read and write raw files in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/storage_notices.h"
#include "base/paths.h"

namespace quorvin::test {

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_DATA_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvin-data-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        dir_ = quorvin::paths::getUserDataDir();
        // A fresh data folder is a fresh start: notices are once per process, not per test, and
        // so are the settings a run remembers.
        quorvin::resetStorageNoticesForTesting();
        AppSettings::forgetThisRunForTesting();
    }
    void TearDown() override {
        quorvin::paths::setRenameForTesting(nullptr);
        AppSettings::setFileReaderForTesting(nullptr);
        quorvin::resetStorageNoticesForTesting();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Points the data folder below a regular file, where nothing can be created: root included,
    // for whom a folder without write permission is still writable (the tests run as root in
    // CI). Returns the unreachable data folder's path.
    std::string makeDataFolderUnwritable() {
        const std::string blocker = root_ + "/not-a-folder";
        std::ofstream(blocker, std::ios::binary) << "x";
        ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
        dir_ = quorvin::paths::getUserDataDir();
        return dir_;
    }
    void writeRaw(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(dir_);
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // A known credential key: byte i is 0x10 + i (under it "abc" is stored as "ENC:717371").
    std::string installKnownKey() {
        std::string key(32, '\0');
        for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(0x10 + i);
        writeRaw(quorvin::paths::kKeyFileName, key);
        return key;
    }
    std::string readRaw(const std::string& name) const {
        std::string out;
        quorvin::paths::readFile(path(name), out);
        return out;
    }
    static unsigned mode(const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    std::string root_, dir_;

private:
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace quorvin::test
