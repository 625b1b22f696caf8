// Folders and the one-time migration of the older data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <pwd.h>

#include "base/home_path.h"
#include "base/paths.h"
#include "support/temp_dir.h"

using namespace quorvin;
using quorvin::test::ScopedEnv;
using quorvin::test::TempDir;
using quorvin::test::fileExists;
using quorvin::test::readText;
using quorvin::test::writeText;

TEST(Paths, XdgFoldersWithDefaultsAndOverrides) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    {
        // With the three variables cleared, each folder comes from its XDG default below HOME. The
        // older data folder differs from the current one only in its last component, Quorvin
        // instead of QuorvinViewer.
        ScopedEnv a("XDG_DATA_HOME", nullptr), b("XDG_STATE_HOME", nullptr), c("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(paths::getUserDataDir(), home / ".local/share/QuorvinViewer");
        EXPECT_EQ(paths::getLogDir(), home / ".local/state/QuorvinViewer/logs");
        EXPECT_EQ(paths::getUpdateCacheDir(), home / ".cache/QuorvinViewer/update");
        EXPECT_EQ(paths::getOldUserDataDir(), home / ".local/share/Quorvin");
    }
    {
        // A relative XDG value is ignored, not resolved against the working folder, so the log
        // folder goes back to its default below HOME while the absolute data folder is used.
        ScopedEnv a("XDG_DATA_HOME", "/srv/data"), b("XDG_STATE_HOME", "relative/ignored");
        EXPECT_EQ(paths::getUserDataDir(), "/srv/data/QuorvinViewer");
        EXPECT_EQ(paths::getLogDir(), home / ".local/state/QuorvinViewer/logs");
    }
}

TEST(Paths, WithoutHomeFallsBackToThePasswordDatabase) {
    ScopedEnv h("HOME", nullptr), a("XDG_DATA_HOME", nullptr), b("XDG_STATE_HOME", nullptr);
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(paths::homeDir(), pw->pw_dir);
    EXPECT_EQ(paths::getUserDataDir()[0], '/');
    // rfind with position 0 matches only at the start, so this checks that the log folder is not
    // placed under /tmp when HOME is missing.
    EXPECT_EQ(paths::getLogDir().rfind("/tmp", 0), std::string::npos);
    // A relative HOME is treated like a missing one and also leads to the password database.
    ScopedEnv rel("HOME", "relative/home");
    EXPECT_EQ(paths::homeDir(), pw->pw_dir);
}

// A typed "~/..." recording folder is the home folder's, never a "~" folder in the working one.
TEST(Paths, ALeadingTildeIsTheHomeFolder) {
    ScopedEnv h("HOME", "/home/ada"), c("XDG_CONFIG_HOME", nullptr);
    // Only a tilde that stands alone or comes before a slash is replaced. "~ada/x" is not looked
    // up as another user's home, a tilde further along is an ordinary name, and an empty path
    // stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"~/Movies/Quorvin", "/home/ada/Movies/Quorvin"}, {"~", "/home/ada"}, {"~/", "/home/ada/"},
        {"~ada/x", "~ada/x"}, {"/srv/~/x", "/srv/~/x"}, {"rel/~", "rel/~"}, {"", ""}};
    for (const auto& [typed, used] : cases) EXPECT_EQ(paths::expandHomePrefix(typed), used) << typed;
    EXPECT_EQ(paths::configHome(), "/home/ada/.config");
    ScopedEnv x("XDG_CONFIG_HOME", "/etc/cfg");
    EXPECT_EQ(paths::configHome(), "/etc/cfg");
}

// The recordings' default folder: the desktop's video folder when it names one of its own, the
// home folder's Videos otherwise (the tool answers the home folder for a folder never named).
TEST(Paths, TheVideoFolderIsTheDesktopsOrVideosInTheHomeFolder) {
    ScopedEnv home("HOME", "/home/ada");
    // An answer counts only if it is absolute and differs from the home folder. Trailing slashes
    // are ignored in that comparison, so "/home/ada/" also leads to Videos, and "/data/videos/"
    // comes back without its slash.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"/home/ada/Filmler", "/home/ada/Filmler"},
        {"/data/videos/", "/data/videos"},
        {"/home/ada", "/home/ada/Videos"},
        {"/home/ada/", "/home/ada/Videos"},
        {"", "/home/ada/Videos"},
        {"Videos", "/home/ada/Videos"},
        {std::nullopt, "/home/ada/Videos"},
    };
    for (const auto& [answer, folder] : cases) {
        // The lambda stands in for the question to the desktop, so the result does not depend on
        // the machine running the test.
        EXPECT_EQ(paths::videosDir([&] { return answer; }), folder) << answer.value_or("(no answer)");
    }
    // The home folder is matched as whole path components: "/home/adam/Videos" begins with the
    // same letters as "/home/ada" but must not be shortened.
    const std::pair<const char*, const char*> shown[] = {
        {"/home/ada/Videos", "~/Videos"}, {"/home/ada", "~"}, {"/home/adam/Videos", "/home/adam/Videos"},
        {"/data/videos", "/data/videos"}};
    for (const auto& [path, text] : shown) EXPECT_EQ(paths::abbreviateHome(path), text) << path;
}

namespace {
// One starting state of both folders and what the new one must hold afterwards. Paths are relative
// to their folder; expectAbsent lists files that must not appear in the new one.
struct MigrationCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> oldFiles;  // path -> content
    std::vector<std::pair<std::string, std::string>> newFiles;
    std::vector<std::pair<std::string, std::string>> expectNew;
    std::vector<std::string> expectAbsent;
};
}  // namespace

TEST(Migration, CopiesOnlyWhatIsMissing) {
    // Single files are judged one by one, so an existing settings.json stays while a missing
    // connections.json is copied beside it. The avatars folder is judged as a whole: if the new
    // side has one, nothing from the old one is added, not even a file with another name.
    const MigrationCase cases[] = {
        {"fresh install with settings and avatars",
         {{"settings.json", "{\"a\":1}"}, {"avatars/123.b64", "QUJD"}, {"avatars/sub dir/it's \"odd\".b64", "x"}},
         {},
         {{"settings.json", "{\"a\":1}"}, {"avatars/123.b64", "QUJD"}, {"avatars/sub dir/it's \"odd\".b64", "x"}},
         {"addressbook.json", "connections.json"}},
        {"existing target untouched even when the old one is newer",
         {{"settings.json", "old"}, {"connections.json", "[1]"}},
         {{"settings.json", "current"}},
         {{"settings.json", "current"}, {"connections.json", "[1]"}},
         {"addressbook.json"}},
        {"existing avatars folder is not merged",
         {{"avatars/1.b64", "one"}, {"addressbook.json", "[]"}},
         {{"avatars/2.b64", "two"}},
         {{"avatars/2.b64", "two"}, {"addressbook.json", "[]"}},
         {"avatars/1.b64"}},
        {"nothing old", {}, {}, {}, {"settings.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string oldDir = root / "Quorvin", newDir = root / "QuorvinViewer";
        // Creates the parent folders first, since a relative path may contain subfolders. A failed
        // ASSERT_TRUE in here leaves only the lambda; the test itself goes on.
        auto put = [](const std::string& base, const std::string& rel, const std::string& content) {
            const std::string p = base + "/" + rel;
            paths::makeDirs(p.substr(0, p.rfind('/')), 0755);
            ASSERT_TRUE(writeText(p, content));
        };
        // Without old files the old folder is never created, so the last row runs the migration on
        // a source that does not exist.
        if (!c.oldFiles.empty()) paths::makeDirs(oldDir, 0755);
        for (auto& [p, v] : c.oldFiles) put(oldDir, p, v);
        for (auto& [p, v] : c.newFiles) put(newDir, p, v);
        paths::migrateDataDir(oldDir, newDir);
        for (auto& [p, v] : c.expectNew) EXPECT_EQ(readText(newDir + "/" + p), v) << p;
        for (auto& p : c.expectAbsent) EXPECT_FALSE(fileExists(newDir + "/" + p)) << p;
        // With nothing to migrate, not even an empty new folder may be created. This relies on
        // rows without old files having no new files either.
        if (c.oldFiles.empty()) {
            EXPECT_FALSE(fileExists(newDir));
        }
        // The older folder stays, and no temporary copy is left behind.
        for (auto& [p, v] : c.oldFiles) EXPECT_TRUE(fileExists(oldDir + "/" + p));
        // The leading "!" turns "grep found nothing" into exit status 0, and -a includes hidden
        // names. A new folder that does not exist passes as well, because grep then gets no input.
        // Only the top level is listed.
        EXPECT_EQ(std::system(("! ls -a '" + newDir + "' 2>/dev/null | grep -q migrating").c_str()), 0);
    }
}

// The identity and the key belong to the stores: a migrated installation keeps its device code
// and can still read the passwords it stored. Copies are private whatever the old modes were.
TEST(Migration, CarriesTheSecretsAlongAndMakesEverythingPrivate) {
    TempDir root;
    const std::string oldDir = root / "Quorvin", newDir = root / "QuorvinViewer";
    const std::string identity(64, 'a'), key(32, 'k');
    const std::pair<const char*, std::string> files[] = {
        {"settings.json", R"({"unattendedPassword": "ENC:0a0b"})"},
        {"addressbook.json", "[]"},
        {"device_identity.bin", identity},
        {"credential.key", key},
        {"avatars/123.b64", "QUJD"},
        {"avatars/sub/456.b64", "REVG"},
    };
    // The sources are set to 0644, so the 0600 found later cannot simply be their mode carried
    // over.
    for (const auto& [rel, content] : files) {
        const std::string p = oldDir + "/" + rel;
        paths::makeDirs(p.substr(0, p.rfind('/')), 0755);
        ASSERT_TRUE(writeText(p, content));
        ::chmod(p.c_str(), 0644);
    }
    // The new folder already exists with 0755, so the check for 0700 below also covers the
    // tightening of an existing folder.
    paths::makeDirs(newDir, 0755);
    paths::migrateDataDir(oldDir, newDir);

    for (const auto& [rel, content] : files) {
        EXPECT_EQ(readText(newDir + "/" + rel), content) << rel;
        EXPECT_EQ(quorvin::test::fileMode(newDir + "/" + rel), 0600u) << rel;
    }
    for (const char* dir : {"", "/avatars", "/avatars/sub"}) {
        EXPECT_EQ(quorvin::test::fileMode(newDir + dir), 0700u) << dir;
    }
}

// A key is never carried into a folder whose stores already hold values protected under some
// other key: those values must keep reading as written under a lost key, not as garbage.
TEST(Migration, KeyIsNotCarriedToStoresItDidNotProtect) {
    // One state of the new folder's settings and whether the old key may join them. A value
    // beginning with "ENC:" is the sign that something there is already protected; an empty
    // password is not.
    struct Case {
        const char* name;
        const char* newSettings;  // nullptr: none
        bool keyMigrated;
    };
    const Case cases[] = {
        {"no settings yet", nullptr, true},
        {"settings without protected values", R"({"unattendedPassword": ""})", true},
        {"settings protected under another key", R"({"unattendedPassword": "ENC:0c0d"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string oldDir = root / "Quorvin", newDir = root / "QuorvinViewer";
        paths::makeDirs(oldDir, 0700);
        ASSERT_TRUE(writeText(oldDir + "/credential.key", std::string(32, 'k')));
        ASSERT_TRUE(writeText(oldDir + "/device_identity.bin", std::string(64, 'a')));
        paths::makeDirs(newDir, 0700);
        if (c.newSettings) {
            ASSERT_TRUE(writeText(newDir + "/settings.json", c.newSettings));
        }
        paths::migrateDataDir(oldDir, newDir);
        EXPECT_EQ(fileExists(newDir + "/credential.key"), c.keyMigrated);
        // The identity is copied in all three cases, so holding back the key must not stop the
        // rest of the migration.
        EXPECT_EQ(readText(newDir + "/device_identity.bin"), std::string(64, 'a'));
    }
}

TEST(Migration, RunsThroughTheUserFolders) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str()), x("XDG_DATA_HOME", nullptr);
    paths::makeDirs(home / ".local/share/Quorvin", 0755);
    writeText(home / ".local/share/Quorvin/settings.json", "{}");
    // The capture must surround just this call, because the text is compared whole: exactly one
    // line for the one file that was copied.
    testing::internal::CaptureStderr();
    paths::migrateOldDataDir();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[Paths] Migrated: settings.json\n");
    EXPECT_EQ(readText(home / ".local/share/QuorvinViewer/settings.json"), "{}");
    EXPECT_EQ(quorvin::test::fileMode(home / ".local/share/QuorvinViewer"), 0700u);
}

TEST(AtomicWrite, ReplacesWholeAndKeepsMode) {
    TempDir d;
    const std::string p = d / "f.json";
    ASSERT_TRUE(paths::writeFileAtomic(p, "first"));
    ASSERT_TRUE(paths::writeFileAtomic(p, "second", 0600));
    EXPECT_EQ(readText(p), "second");
    EXPECT_EQ(quorvin::test::fileMode(p), 0600u);
    // A missing parent folder is not created; the write fails.
    EXPECT_FALSE(paths::writeFileAtomic(d / "missing/f.json", "x"));
    std::string out;
    EXPECT_FALSE(paths::readFile(d / "nope", out));
}

// The kept copies of damaged files are written beside their originals and must never replace
// anything; a replace whose rename fails (injected: no permission stops root) leaves the old
// file and no temporary one.
TEST(AtomicWrite, ANewFileReplacesNothingAndAFailedStepLeavesNoTemporary) {
    TempDir d;
    const std::string p = d / "f.json";
    ASSERT_TRUE(paths::writeNewFileAtomic(p, "first", 0600));
    EXPECT_EQ(quorvin::test::fileMode(p), 0600u);
    // Cleared first, so that the EEXIST checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(paths::writeNewFileAtomic(p, "second"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readText(p), "first");

    // The plus sign turns the lambda into a plain function pointer, which works only because it
    // captures nothing. The replacement does not touch the files and reports EIO, so the write
    // fails at its last step, when the temporary file has already been written.
    paths::setRenameForTesting(+[](const char*, const char*) {
        errno = EIO;
        return -1;
    });
    const bool replaced = paths::writeFileAtomic(p, std::string(200000, 'x'));
    // The real rename is put back before anything is checked, so the failure affects only the one
    // write.
    paths::setRenameForTesting(nullptr);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(readText(p), "first");
    size_t entries = 0;
    // A temporary file left behind would show up as a second entry with another name, so both the
    // names and the count are checked.
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "f.json");
    }
    EXPECT_EQ(entries, 1u);
}
