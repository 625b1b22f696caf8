// Protected passwords across the stores that keep them (settings.json, addressbook.json) when the
// installation key is lost, unusable or cannot be written.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/address_book.h"
#include "app/app_settings.h"
#include "app/identity.h"
#include "support/data_dir_test.h"

namespace fs = std::filesystem;

namespace {

class ProtectedStoresTest : public quorvin::test::DataDirTest {
protected:
    std::string keyPath() const { return path(quorvin::kCredentialKeyFileName); }
    nlohmann::json readJson(const std::string& name) const { return nlohmann::json::parse(readRaw(name)); }

    // Saves a settings file and an address book with passwords under the known key, and
    // returns the key.
    std::string saveStoresUnderKnownKey() {
        const std::string key = installKnownKey();
        AppSettings s;
        s.unattendedEnabled = true;
        s.unattendedPassword = "hunter2";
        EXPECT_TRUE(s.save());
        AddressBook book;
        book.entries = {{"Office", "111111111", "office-pw"}, {"Home", "222222222", "home-pw"}};
        EXPECT_TRUE(book.save());
        return key;
    }

    // Makes the key path a folder that can neither be read nor moved aside, so no key can be
    // written there.
    void makeKeyUnwritable() {
        fs::remove(keyPath());
        fs::create_directories(keyPath() + "/x");
        fs::create_directories(keyPath() + ".unusable/x");
    }
};

std::vector<std::string> bookPasswords(const AddressBook& book) {
    std::vector<std::string> out;
    for (const AddressBookEntry& e : book.entries) out.push_back(e.unattendedPw);
    return out;
}

}  // namespace

// Every value of a store written under a key that is gone reads empty, not only the one whose
// reading happened to create the new key; and the next save stores no garbage.
TEST_F(ProtectedStoresTest, EveryValueWrittenUnderALostKeyReadsEmpty) {
    const std::string underLostKey = "ENC:717371";
    writeRaw("addressbook.json", R"([{"label": "A", "partnerId": "1", "unattendedPw": ")" + underLostKey +
                                     R"("}, {"label": "B", "partnerId": "2", "unattendedPw": ")" + underLostKey +
                                     R"("}, {"label": "C", "partnerId": "3", "unattendedPw": "plain"}])");
    writeRaw("settings.json", R"({"unattendedEnabled": true, "unattendedPassword": ")" + underLostKey + R"("})");

    AddressBook book;
    book.load();
    EXPECT_EQ(bookPasswords(book), (std::vector<std::string>{"", "", "plain"}));
    EXPECT_EQ(AppSettings().unattendedPassword, "");
    ASSERT_TRUE(fs::exists(keyPath())) << "reading a protected value starts a new key";

    ASSERT_TRUE(book.save());
    const nlohmann::json saved = readJson("addressbook.json");
    EXPECT_EQ(saved[0]["unattendedPw"], "");
    EXPECT_EQ(saved[1]["unattendedPw"], "");
    AddressBook back;
    back.load();
    EXPECT_EQ(bookPasswords(back), (std::vector<std::string>{"", "", "plain"}));
}

// A save that does not touch the passwords leaves their protected form exactly as the file
// holds it while the key is unusable, so putting the old key back brings them back.
TEST_F(ProtectedStoresTest, UnrelatedSaveWhileTheKeyIsUnusableKeepsStoredPasswords) {
    const std::string key = saveStoresUnderKnownKey();
    const nlohmann::json settingsBefore = readJson("settings.json");
    const nlohmann::json bookBefore = readJson("addressbook.json");
    writeRaw(quorvin::kCredentialKeyFileName, "short");

    AppSettings s;
    EXPECT_EQ(s.unattendedPassword, "");
    s.clipboardSync = !s.clipboardSync;
    ASSERT_TRUE(s.save());
    EXPECT_EQ(readJson("settings.json")["unattendedPassword"], settingsBefore["unattendedPassword"]);

    AddressBook book;
    book.load();
    EXPECT_EQ(bookPasswords(book), (std::vector<std::string>{"", ""}));
    // Reordered and relabelled: the values follow their device, not their place.
    std::swap(book.entries[0], book.entries[1]);
    book.entries[0].label = "Home 2";
    ASSERT_TRUE(book.save());
    const nlohmann::json bookAfter = readJson("addressbook.json");
    EXPECT_EQ(bookAfter[0]["unattendedPw"], bookBefore[1]["unattendedPw"]);
    EXPECT_EQ(bookAfter[1]["unattendedPw"], bookBefore[0]["unattendedPw"]);
    EXPECT_EQ(readRaw(quorvin::kCredentialKeyFileName), "short") << "an unrelated save replaces no key";

    writeRaw(quorvin::kCredentialKeyFileName, key);
    AppSettings restored;
    EXPECT_EQ(restored.unattendedPassword, "hunter2");
    EXPECT_NE(restored.clipboardSync, AppSettingsData{}.clipboardSync);
    AddressBook restoredBook;
    restoredBook.load();
    EXPECT_EQ(bookPasswords(restoredBook), (std::vector<std::string>{"home-pw", "office-pw"}));
    EXPECT_EQ(restoredBook.entries[0].label, "Home 2");
}

// Entering a new password while the key is unusable starts a new key; the values only the old
// key could read are then cleared, never written back under the new key.
TEST_F(ProtectedStoresTest, NewPasswordWhileTheKeyIsUnusableClearsTheOthers) {
    saveStoresUnderKnownKey();
    writeRaw(quorvin::kCredentialKeyFileName, "short");

    AddressBook book;
    book.load();
    book.entries[1].unattendedPw = "fresh";
    ASSERT_TRUE(book.save());
    EXPECT_FALSE(quorvin::credentialKeyUnusable());
    AddressBook back;
    back.load();
    EXPECT_EQ(bookPasswords(back), (std::vector<std::string>{"", "fresh"}));
    EXPECT_EQ(AppSettings().unattendedPassword, "") << "cleared in the settings file as well";
}

// A password that cannot be protected is not silently dropped: the save fails, says nothing
// about saving, and leaves the previous file (with unattended access off) as it was.
TEST_F(ProtectedStoresTest, SaveFailsWhenNoKeyCanBeWritten) {
    {
        AppSettings first;
        first.nickname = "before";
        ASSERT_TRUE(first.save());
    }
    makeKeyUnwritable();
    const std::string settingsBefore = readRaw("settings.json");

    AppSettings s;
    s.unattendedEnabled = true;
    s.unattendedPassword = "hunter2";
    testing::internal::CaptureStdout();
    const bool saved = s.save();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(saved);
    EXPECT_EQ(out.find("Saved to"), std::string::npos) << out;
    EXPECT_EQ(readRaw("settings.json"), settingsBefore);
    EXPECT_FALSE(AppSettings().unattendedEnabled);

    AddressBook book;
    book.entries = {{"Office", "111111111", "office-pw"}};
    EXPECT_FALSE(book.save());
    EXPECT_FALSE(fs::exists(path("addressbook.json")));

    // Without a password to protect, the same saves still work.
    s.unattendedEnabled = false;
    s.unattendedPassword.clear();
    EXPECT_TRUE(s.save());
    book.entries[0].unattendedPw.clear();
    EXPECT_TRUE(book.save());
}

// The backup of the settings holds the password protected like the file, and when a new key
// replaces the one it was written under it is cleared with the stores: a damaged settings file
// then restores an empty password, never the old value read as garbage under the new key.
TEST_F(ProtectedStoresTest, TheSettingsBackupIsProtectedAndClearedWithTheStores) {
    saveStoresUnderKnownKey();
    AppSettings s;
    s.nickname = "second save";
    ASSERT_TRUE(s.save());
    const nlohmann::json backup = readJson("settings.json.bak");
    EXPECT_EQ(backup["unattendedPassword"], readJson("settings.json")["unattendedPassword"]);
    EXPECT_EQ(readRaw("settings.json.bak").find("hunter2"), std::string::npos);

    writeRaw(quorvin::kCredentialKeyFileName, "short");
    AddressBook book;
    book.load();
    book.entries[0].unattendedPw = "fresh";  // starts a new key
    ASSERT_TRUE(book.save());
    EXPECT_EQ(readJson("settings.json.bak")["unattendedPassword"], "");

    // While the program runs, what it restores is this run's settings, cleared the same way.
    writeRaw("settings.json", "{\"unattendedEnabled\": tr");
    AppSettings restored;
    EXPECT_TRUE(restored.unattendedEnabled);
    EXPECT_EQ(restored.nickname, "second save");
    EXPECT_EQ(restored.unattendedPassword, "");
    // At the next start it is the backup.
    AppSettings::forgetThisRunForTesting();
    writeRaw("settings.json", "{\"unattendedEnabled\": tr");
    AppSettings atStart;
    EXPECT_TRUE(atStart.unattendedEnabled);
    EXPECT_EQ(atStart.nickname, "") << "the backup is the first save";
    EXPECT_EQ(atStart.unattendedPassword, "");
}
