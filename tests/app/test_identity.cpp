// Installation identity, installation key, password protection and the access-password hash.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/identity.h"
#include "app/storage_notices.h"
#include "base/paths.h"
#include "support/data_dir_test.h"
#include "base/sha256.h"

namespace fs = std::filesystem;

namespace {

// The identity tests run in a fresh data folder.
using DataDirTest = quorvin::test::DataDirTest;

bool isLowerHex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvin::sha256(c.input), c.digest) << "input length " << c.input.size();
    }
}

TEST(AccessPasswordHash, PrefixIsAWordAndColonAndHashIsPrefixed) {
    const std::string prefix = quorvin::kAccessPasswordHashPrefix;
    ASSERT_EQ(prefix.size(), 8u);
    EXPECT_EQ(prefix.back(), ':');
    for (size_t i = 0; i + 1 < prefix.size(); ++i) EXPECT_TRUE(prefix[i] >= 'a' && prefix[i] <= 'z') << prefix;

    EXPECT_EQ(quorvin::accessPasswordHash(""), "");
    EXPECT_EQ(quorvin::accessPasswordHash("secret"), quorvin::sha256(prefix + "secret"));
    EXPECT_NE(quorvin::accessPasswordHash("secret"), quorvin::sha256("secret"));
}

TEST_F(DataDirTest, IdentityIsCreatedPrivateAndKept) {
    const std::string id = quorvin::getOrCreateDeviceId();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_TRUE(isLowerHex(id));
    EXPECT_EQ(readRaw(quorvin::kDeviceIdentityFileName), id);
    EXPECT_EQ(mode(path(quorvin::kDeviceIdentityFileName)), 0600u);
    EXPECT_EQ(mode(dir_), 0700u);
    EXPECT_EQ(quorvin::getOrCreateDeviceId(), id);

    const std::string fp = quorvin::deviceIdFingerprint(id);
    EXPECT_EQ(fp.size(), 8u);
    EXPECT_EQ(id.find(fp), std::string::npos) << "the fingerprint must not be a piece of the identity";
}

TEST_F(DataDirTest, IdentityFileOfWrongLengthIsReplacedAnyContentOfRightLengthKept) {
    const std::string kept(64, 'Z');  // not hex, but exactly 64 bytes: used as it is
    writeRaw(quorvin::kDeviceIdentityFileName, kept);
    EXPECT_EQ(quorvin::getOrCreateDeviceId(), kept);

    const std::string withNewline = std::string(64, 'a') + "\n";
    writeRaw(quorvin::kDeviceIdentityFileName, withNewline);
    const std::string fresh = quorvin::getOrCreateDeviceId();
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_TRUE(isLowerHex(fresh));
    EXPECT_NE(fresh, std::string(64, 'a'));
    EXPECT_EQ(readRaw(quorvin::kDeviceIdentityFileName), fresh);
}

TEST_F(DataDirTest, ConcurrentFirstUsesAgreeOnOneIdentityAndOneKey) {
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads), keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ids[static_cast<size_t>(i)] = quorvin::getOrCreateDeviceId();
            keys[static_cast<size_t>(i)] = quorvin::_getOrCreateFileKey();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(keys[0].size(), 32u);
}

TEST_F(DataDirTest, MissingKeyIsCreatedPrivate) {
    const std::string key = quorvin::_getOrCreateFileKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(readRaw(quorvin::kCredentialKeyFileName), key);
    EXPECT_EQ(mode(path(quorvin::kCredentialKeyFileName)), 0600u);
    EXPECT_EQ(quorvin::_getOrCreateFileKey(), key);
    EXPECT_FALSE(quorvin::credentialKeyUnusable());
}

TEST_F(DataDirTest, ProtectedFormUnderAKnownKeyIsTheXorInHex) {
    installKnownKey();
    // 'a' ^ 0x10 = 0x71, 'b' ^ 0x11 = 0x73, 'c' ^ 0x12 = 0x71.
    EXPECT_EQ(quorvin::encryptCredential("abc"), "ENC:717371");
    EXPECT_EQ(quorvin::encryptCredential("abc"), "ENC:717371");
    EXPECT_EQ(quorvin::decryptCredential("ENC:717371"), "abc");
    // The key repeats every 32 bytes: byte 32 is combined with key byte 0 again.
    const std::string longPw(33, 'x');
    const std::string enc = quorvin::encryptCredential(longPw);
    ASSERT_EQ(enc.size(), 4u + 66u);
    EXPECT_EQ(enc.substr(4, 2), enc.substr(4 + 64, 2));
}

TEST_F(DataDirTest, ProtectRoundTrips) {
    const std::string cases[] = {
        "abc",
        std::string("a\0b", 3),
        "\xC3\xBC\xC5\x9F\xFF\x80\x7F",
        std::string(100, '\xEE'),
        "pässwörd with spaces",
    };
    for (const std::string& plain : cases) {
        const std::string enc = quorvin::encryptCredential(plain);
        ASSERT_EQ(enc.size(), 4 + 2 * plain.size());
        EXPECT_EQ(enc.rfind("ENC:", 0), 0u);
        EXPECT_TRUE(isLowerHex(enc.substr(4)));
        EXPECT_EQ(quorvin::decryptCredential(enc), plain);
    }
    EXPECT_EQ(quorvin::encryptCredential(""), "");
}

TEST_F(DataDirTest, UnprotectReadsPlainTextAndOddInputAsTheFormatAlwaysHas) {
    installKnownKey();
    struct Case {
        std::string stored;
        std::string plain;
    };
    const Case cases[] = {
        {"", ""},
        {"ENC:", "ENC:"},                 // four characters or fewer: plain text
        {"abc", "abc"},
        {"enc:717371", "enc:717371"},     // the prefix is case-sensitive
        {"plain password", "plain password"},
        {"ENC:7", ""},                    // a single digit left over is ignored
        {"ENC:7173717", "abc"},           // odd length: the last digit is ignored
        {"ENC:zz", std::string(1, '\x10')},  // no hex digit: the pair reads as 0
        {"ENC:6A", "z"},                  // upper-case digits read like lower-case ones
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvin::decryptCredential(c.stored), c.plain) << c.stored;
    }
}

// A key file that exists but cannot be used is never replaced behind the user's back: stored
// passwords read as empty until a new password is entered.
TEST_F(DataDirTest, UnusableKeyIsKeptAndStoredPasswordsReadEmpty) {
    struct Case {
        const char* name;
        std::string contents;  // "<dir>" makes the key path a folder, which cannot be read
    };
    const Case cases[] = {{"short", std::string(31, 'k')}, {"long", std::string(33, 'k')},
                          {"empty", ""}, {"unreadable", "<dir>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        const std::string stored = (installKnownKey(), quorvin::encryptCredential("abc"));
        ASSERT_EQ(stored, "ENC:717371");
        writeRaw("settings.json", R"({"unattendedEnabled": true, "unattendedPassword": ")" + stored + R"("})");
        writeRaw("addressbook.json", R"([{"label": "x", "partnerId": "123456789", "unattendedPw": ")" + stored + R"("}])");
        fs::remove(path(quorvin::kCredentialKeyFileName));
        if (c.contents == "<dir>") fs::create_directory(path(quorvin::kCredentialKeyFileName));
        else writeRaw(quorvin::kCredentialKeyFileName, c.contents);

        EXPECT_TRUE(quorvin::credentialKeyUnusable());
        EXPECT_EQ(quorvin::decryptCredential(stored), "");
        EXPECT_EQ(quorvin::_getOrCreateFileKey(), "");
        EXPECT_EQ(quorvin::decryptCredential("plain"), "plain");
        EXPECT_EQ(quorvin::encryptCredential(""), "");
        // Nothing was replaced by reading.
        EXPECT_TRUE(quorvin::credentialKeyUnusable());
        if (c.contents != "<dir>") {
            EXPECT_EQ(readRaw(quorvin::kCredentialKeyFileName), c.contents);
        }
        EXPECT_NE(readRaw("settings.json").find(stored), std::string::npos);

        // Entering a new password starts a new key, keeps the old file aside, and clears the
        // values that only the old key could read.
        const std::string fresh = quorvin::encryptCredential("new");
        ASSERT_EQ(fresh.size(), 4u + 6u);
        EXPECT_FALSE(quorvin::credentialKeyUnusable());
        EXPECT_EQ(quorvin::decryptCredential(fresh), "new");
        EXPECT_TRUE(fs::exists(path(std::string(quorvin::kCredentialKeyFileName) + ".unusable")));
        EXPECT_EQ(readRaw("settings.json").find(stored), std::string::npos);
        EXPECT_EQ(readRaw("addressbook.json").find(stored), std::string::npos);
        EXPECT_NE(readRaw("addressbook.json").find("123456789"), std::string::npos);
    }
}

// Stores copied from elsewhere (an older folder, a backup) without their key: the values can
// only decode to garbage, so they read as empty and are cleared when the new key is made.
TEST_F(DataDirTest, ValuesFromBeforeAMissingKeyReadEmpty) {
    const std::string foreign = "ENC:717371";
    writeRaw("settings.json", R"({"unattendedPassword": ")" + foreign + R"("})");
    writeRaw("addressbook.json", R"([{"unattendedPw": ")" + foreign + R"("}, {"unattendedPw": "plain"}])");

    EXPECT_EQ(quorvin::decryptCredential(foreign), "");
    EXPECT_EQ(quorvin::_getOrCreateFileKey().size(), 32u);
    EXPECT_EQ(readRaw("settings.json").find(foreign), std::string::npos);
    EXPECT_EQ(readRaw("addressbook.json").find(foreign), std::string::npos);
    EXPECT_NE(readRaw("addressbook.json").find("plain"), std::string::npos);
    EXPECT_EQ(mode(path("settings.json")), 0600u);
}

// Whatever reads first at start-up, neither a new identity nor a new key is made while the
// older data folder still holds the installation's own: a migrated installation keeps its
// device code and its stored passwords.
TEST_F(DataDirTest, SecretsOfTheOlderFolderAreMigratedBeforeNewOnesAreMade) {
    const std::string oldDir = root_ + "/Quorvin";
    ASSERT_EQ(quorvin::paths::getOldUserDataDir(), oldDir);
    const std::string oldId(64, 'b');
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(0x10 + i);
    struct Case {
        const char* name;
        std::function<void()> firstUse;
    };
    const Case cases[] = {
        {"identity first", [] { quorvin::getOrCreateDeviceId(); }},
        {"settings first", [] { AppSettings s; }},
        {"key first", [] { quorvin::_getOrCreateFileKey(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(oldDir);
        std::ofstream(oldDir + "/" + quorvin::kDeviceIdentityFileName, std::ios::binary) << oldId;
        std::ofstream(oldDir + "/" + quorvin::kCredentialKeyFileName, std::ios::binary) << key;
        std::ofstream(oldDir + "/settings.json", std::ios::binary)
            << R"({"unattendedEnabled": true, "unattendedPassword": "ENC:717371"})";

        c.firstUse();
        EXPECT_EQ(quorvin::getOrCreateDeviceId(), oldId);
        EXPECT_EQ(readRaw(quorvin::kCredentialKeyFileName), key);
        EXPECT_EQ(AppSettings().unattendedPassword, "abc");
        EXPECT_EQ(mode(path(quorvin::kCredentialKeyFileName)), 0600u);
    }
}

// A data folder that takes no files (here its path runs through a regular file, see
// makeDataFolderUnwritable) gives one identity for the whole run, whoever asks and from which
// thread, and the user hears of it once; a folder that can be written gets its own saved one.
TEST_F(DataDirTest, AnIdentityThatCannotBeSavedIsMadeOncePerProcess) {
    const std::string blocked = makeDataFolderUnwritable();
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { ids[static_cast<size_t>(i)] = quorvin::getOrCreateDeviceId(); });
    }
    for (auto& t : threads) t.join();
    ids.push_back(quorvin::getOrCreateDeviceId());
    ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(ids[0].size(), 64u);
    EXPECT_TRUE(isLowerHex(ids[0]));
    EXPECT_FALSE(fs::exists(blocked));
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kIdentityNotSaved);
    EXPECT_EQ(quorvin::getOrCreateDeviceId(), ids[0]);
    EXPECT_EQ(quorvin::takeStorageNotices(), 0u) << "told once";

    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = quorvin::paths::getUserDataDir();
    const std::string saved = quorvin::getOrCreateDeviceId();
    EXPECT_NE(saved, ids[0]);
    EXPECT_EQ(readRaw(quorvin::kDeviceIdentityFileName), saved);
}

// The start-up check of the data folder: a folder that takes no file says so once; a writable
// one is created private and left as it was.
TEST_F(DataDirTest, TheDataFolderCheckSaysOnceWhenNothingCanBeWritten) {
    EXPECT_TRUE(quorvin::checkDataFolderWritable());
    EXPECT_EQ(mode(dir_), 0700u);
    EXPECT_TRUE(fs::is_empty(dir_)) << "the probe file is removed";
    EXPECT_EQ(quorvin::takeStorageNotices(), 0u);

    makeDataFolderUnwritable();
    EXPECT_FALSE(quorvin::checkDataFolderWritable());
    EXPECT_FALSE(quorvin::checkDataFolderWritable());
    EXPECT_EQ(quorvin::takeStorageNotices(), quorvin::kDataFolderUnwritable);
    EXPECT_EQ(quorvin::takeStorageNotices(), 0u);
    // The stores that cannot write raise the same notice, which is not told a second time.
    AppSettings s;
    EXPECT_FALSE(s.save());
    EXPECT_EQ(quorvin::takeStorageNotices(), 0u);
}
