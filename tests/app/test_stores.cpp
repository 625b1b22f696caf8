// The recent-connections store, the avatar cache and the address book.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/address_book.h"
#include "app/connection_history.h"
#include "base/paths.h"
#include "support/data_dir_test.h"
#include "base/clock.h"

namespace fs = std::filesystem;

namespace {

// A store reader that, once armed, holds the writer inside its next look at the file until the
// test releases it, so a flood arrives while one write is under way.
struct HeldReader {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, entered = false, open = false;

    static quorvin::StoreFileReader reader(std::shared_ptr<HeldReader> gate) {
        return [gate](const std::string& path, std::string& out) {
            std::unique_lock<std::mutex> lock(gate->m);
            if (gate->armed && !gate->open) {
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
            }
            lock.unlock();
            return quorvin::readStoreFile(path, out);
        };
    }
    void arm() {
        std::lock_guard<std::mutex> lock(m);
        armed = true;
    }
    // True once the writer is held inside its look at the file.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

class StoresTest : public quorvin::test::DataDirTest {};

ConnectionRecord record(const std::string& id, const std::string& name, const std::string& dir,
                        const std::string& ts = "2026-03-01T09:30:00Z") {
    ConnectionRecord r;
    r.partnerId = id;
    r.computerName = name;
    r.direction = dir;
    r.timestamp = ts;
    return r;
}

nlohmann::json validEntry(int i) {
    return {{"partnerId", std::to_string(100000000 + i)},
            {"computerName", "pc" + std::to_string(i)},
            {"direction", i % 2 ? "incoming" : "outgoing"},
            {"durationSec", i},
            {"timestamp", "2026-03-01T09:30:00Z"}};
}

}  // namespace

TEST_F(StoresTest, AddRecordWithoutPartnerChangesNothing) {
    ConnectionHistory h;
    testing::internal::CaptureStderr();
    h.addRecord(record("", "Box", "incoming"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h.records.empty());
    EXPECT_FALSE(fs::exists(ConnectionHistory::filePath()));
    EXPECT_NE(err.find("[History] addRecord skipped: empty partnerId direction=incoming name=Box"), std::string::npos);
}

TEST_F(StoresTest, NewRecordInheritsAKnownNameAndPresence) {
    struct Case {
        std::string earlierName, newName, stored;
    };
    const Case cases[] = {
        {"Office Mac", "", "Office Mac"},
        {"Office Mac", "123456789", "Office Mac"},  // the code stands for "no name"
        {"Office Mac", "Laptop", "Laptop"},         // a real new name wins
        {"123456789", "", ""},                      // the earlier one had no real name either
        {"", "123456789", "123456789"},
    };
    for (const Case& c : cases) {
        ConnectionHistory h;
        h.addRecord(record("123456789", c.earlierName, "incoming"));
        h.records.front().online = true;
        h.addRecord(record("123456789", c.newName, "outgoing"));
        ASSERT_EQ(h.records.size(), 2u);
        EXPECT_EQ(h.records.front().computerName, c.stored) << c.earlierName << " / " << c.newName;
        EXPECT_TRUE(h.records.front().online);
    }
}

TEST_F(StoresTest, HistoryKeepsTheNewestThousand) {
    ConnectionHistory h;
    for (int i = 0; i < 1000; ++i) h.records.push_back(record(std::to_string(1000 + i), "", "incoming"));
    h.addRecord(record("999999999", "newest", "outgoing"));
    ASSERT_EQ(h.records.size(), 1000u);
    EXPECT_EQ(h.records.front().partnerId, "999999999");
    EXPECT_EQ(h.records.back().partnerId, "1998") << "the oldest (1999) was pushed out";

    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 1500; ++i) many.push_back(validEntry(i));
    writeRaw("connections.json", many.dump());
    h.load();
    ASSERT_EQ(h.records.size(), 1000u);
    EXPECT_EQ(h.records.front().partnerId, "100000000");
    EXPECT_EQ(h.records.back().partnerId, "100000999");
}

TEST_F(StoresTest, InvalidHistoryEntriesAreSkippedAndCounted) {
    nlohmann::json file = nlohmann::json::array();
    file.push_back(validEntry(1));
    nlohmann::json capital = validEntry(2);
    capital["direction"] = "Incoming";
    file.push_back(capital);
    nlohmann::json noTimestamp = validEntry(3);
    noTimestamp.erase("timestamp");
    file.push_back(noTimestamp);
    nlohmann::json numericId = validEntry(4);
    numericId["partnerId"] = 123456789;
    file.push_back(numericId);
    file.push_back("not an object");
    nlohmann::json oddTypes = validEntry(5);
    oddTypes["computerName"] = 7;
    oddTypes["durationSec"] = "12";
    file.push_back(oddTypes);
    writeRaw("connections.json", file.dump());

    ConnectionHistory h;
    testing::internal::CaptureStderr();
    h.load();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_EQ(h.records[1].computerName, "");
    EXPECT_EQ(h.records[1].durationSec, 0);
    EXPECT_NE(err.find("[History] load skipped invalid records count=4 loaded=2"), std::string::npos) << err;
}

TEST_F(StoresTest, UnreadableHistoryStartsEmpty) {
    const char* files[] = {"{not json", "{\"partnerId\": \"1\"}", ""};
    for (const char* text : files) {
        writeRaw("connections.json", text);
        ConnectionHistory h;
        h.records.push_back(record("1", "", "incoming"));
        h.load();
        EXPECT_TRUE(h.records.empty()) << text;
    }
}

TEST_F(StoresTest, HistoryRoundTripsWithoutPresence) {
    ConnectionHistory h;
    h.addRecord(record("111111111", "A", "incoming", "2026-03-01T09:30:00Z"));
    h.addRecord(record("222222222", "B", "outgoing", "2026-03-02T10:00:00Z"));
    h.records.front().online = true;
    h.records.front().durationSec = 17;
    h.save();
    EXPECT_EQ(mode(ConnectionHistory::filePath()), 0600u);
    EXPECT_EQ(mode(dir_), 0700u);

    ConnectionHistory back;
    back.load();
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].partnerId, "222222222");
    EXPECT_EQ(back.records[0].durationSec, 17);
    EXPECT_FALSE(back.records[0].online);
    EXPECT_EQ(back.records[1].computerName, "A");
    EXPECT_EQ(back.records[1].timestamp, "2026-03-01T09:30:00Z");
}

// A name that is not valid UTF-8 (names arrive from peers) must not stop the saving of the
// whole history: its bad bytes are replaced and every other record is kept.
TEST_F(StoresTest, RecordWithInvalidUtf8IsSavedWithReplacementsAndTheRestStillSave) {
    struct Case {
        std::string name, stored;
    };
    const Case cases[] = {
        {"\xFF", "\xEF\xBF\xBD"},
        {"caf\xC3", "caf\xEF\xBF\xBD"},                 // cut short at the end
        {"a\xC3(b", "a\xEF\xBF\xBD(b"},                 // a continuation byte missing
        {"Ay\xC5\x9F" "e", "Ay\xC5\x9F" "e"},             // valid text is kept as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::error_code ec;
        fs::remove(ConnectionHistory::filePath(), ec);
        ConnectionHistory h;
        h.addRecord(record("111111111", "first", "incoming"));
        h.addRecord(record("222222222", c.name, "outgoing"));
        h.addRecord(record("333333333", "later", "incoming"));

        ConnectionHistory back;
        back.load();
        ASSERT_EQ(back.records.size(), 3u);
        EXPECT_EQ(back.records[0].computerName, "later");
        EXPECT_EQ(back.records[1].computerName, c.stored);
        EXPECT_EQ(back.records[2].computerName, "first");
    }
}

TEST_F(StoresTest, DurationIsExplicitOrWorkedOutFromTheStartTime) {
    quorvin::platform::ScopedManualClock clock;
    const int64_t now = 1'772'357'490;  // 2026-03-01T09:31:30Z
    clock->setWallMs(now * 1000);
    ASSERT_EQ(ConnectionHistory::formatTimestamp(now - 90), "2026-03-01T09:30:00Z");

    struct Case {
        int durationSec;
        std::string timestamp;
        int newest, older;  // expected durations afterwards
    };
    const Case cases[] = {
        {0, "", 90, 5},                       // newest, worked out from its start 90 s ago
        {42, "", 42, 5},
        {0, "2026-03-01T09:00:00Z", 0, 5},   // matches no record: nothing changes
        {0, "2026-03-01T09:01:30Z", 0, 1800},
        {7, "2026-03-01T09:01:30Z", 0, 7},
    };
    for (const Case& c : cases) {
        ConnectionHistory h;
        ConnectionRecord older = record("1", "", "incoming", "2026-03-01T09:01:30Z");
        older.durationSec = 5;
        h.records.push_back(record("2", "", "outgoing", "2026-03-01T09:30:00Z"));
        h.records.push_back(older);
        h.updateLastDuration(c.durationSec, c.timestamp);
        EXPECT_EQ(h.records[0].durationSec, c.newest) << c.durationSec << " '" << c.timestamp << "'";
        EXPECT_EQ(h.records[1].durationSec, c.older) << c.durationSec << " '" << c.timestamp << "'";
    }

    ConnectionHistory h;
    h.records.push_back(record("3", "", "outgoing", "2026-03-01T09:35:00Z"));  // in the future
    h.updateLastDuration(0, "");
    EXPECT_EQ(h.records[0].durationSec, 0);
    h.records[0].timestamp = "yesterday";
    h.updateLastDuration(0, "");
    EXPECT_EQ(h.records[0].durationSec, 0);
    h.records[0].timestamp = "99999999999-01-01T00:00:00Z";  // beyond the C library's int
    h.updateLastDuration(0, "");
    EXPECT_EQ(h.records[0].durationSec, 0);
}

TEST_F(StoresTest, HostNameUpdatesOutgoingRecordsOnly) {
    ConnectionHistory h;
    h.addRecord(record("123", "in", "incoming"));
    h.addRecord(record("123", "out", "outgoing"));
    h.addRecord(record("456", "other", "outgoing"));
    h.updateHostName("123", "Studio");
    EXPECT_EQ(h.records[0].computerName, "other");
    EXPECT_EQ(h.records[1].computerName, "Studio");
    EXPECT_EQ(h.records[2].computerName, "in");

    h.flushWrites();  // a host's name is written by the history's writer
    ConnectionHistory back;
    back.load();
    EXPECT_EQ(back.records[1].computerName, "Studio");

    h.removeByPartnerId("123");
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_EQ(h.records[0].partnerId, "456");
    back.load();
    EXPECT_EQ(back.records.size(), 1u);
}

// A host may send its identity without end: the names are written off the calling thread, by
// one writer with at most one write waiting, and the file ends with the newest. The writer is
// held inside its first write (in its look at the file) while the flood arrives.
TEST_F(StoresTest, AFloodOfHostNamesMakesABoundedNumberOfWritesAndTheFileEndsWithTheNewest) {
    auto gate = std::make_shared<HeldReader>();
    ConnectionHistory h(HeldReader::reader(gate));
    h.addRecord(record("123456789", "first", "outgoing"));
    h.addRecord(record("123456789", "", "incoming"));
    gate->arm();
    h.updateHostName("123456789", "name-0");
    ASSERT_TRUE(gate->waitEntered());
    constexpr int kUpdates = 20000;
    for (int i = 1; i < kUpdates; ++i) h.updateHostName("123456789", "name-" + std::to_string(i));
    h.updateHostName("123456789", "name-" + std::to_string(kUpdates - 1));  // the same again: no write
    gate->release();
    h.flushWrites();
    EXPECT_EQ(h.writerWrites(), 2u) << "the write held, then one for the whole flood";
    ConnectionHistory back;
    back.load();
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].computerName, "name-" + std::to_string(kUpdates - 1));
    EXPECT_EQ(back.records[0].computerName, "first") << "incoming records keep their own name";
}

// A host may send its picture without end too: the pictures are hashed and written off the
// calling thread, by the same writer, with at most one write of them waiting; each partner's
// file ends with its newest picture, and whoever draws them hears once per write that wrote.
// The writer is held inside a write of the list (in its look at the file) while the flood
// arrives.
TEST_F(StoresTest, AFloodOfAvatarsMakesABoundedNumberOfWritesOffTheCallingThreadAndEndsWithTheNewest) {
    auto gate = std::make_shared<HeldReader>();
    std::atomic<int> told{0};
    ConnectionHistory h(HeldReader::reader(gate), [&told] { ++told; });
    h.addRecord(record("123456789", "first", "outgoing"));
    gate->arm();
    h.updateHostName("123456789", "held");
    ASSERT_TRUE(gate->waitEntered());
    const auto picture = [](int i) { return "iVBORw0KGgo" + std::to_string(i) + "="; };
    constexpr int kPictures = 10'000;
    for (int i = 0; i < kPictures; ++i) {
        h.saveAvatar("123456789", picture(i));
        h.saveAvatar("987654321", picture(kPictures + i));
    }
    EXPECT_EQ(h.loadAvatar("123456789"), "") << "written on the calling thread";
    EXPECT_FALSE(fs::exists(dir_ + "/avatars/987654321.b64"));
    EXPECT_EQ(told.load(), 0);
    gate->release();
    h.flushWrites();
    EXPECT_EQ(h.writerWrites(), 3u) << "the list held, then one pass for both partners' newest";
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(h.loadAvatar("123456789"), picture(kPictures - 1));
    EXPECT_EQ(h.loadAvatar("987654321"), picture(2 * kPictures - 1));
    EXPECT_EQ(mode(dir_ + "/avatars/123456789.b64"), 0600u);

    // The newest again writes nothing and tells no one.
    h.saveAvatar("123456789", picture(kPictures - 1));
    h.flushWrites();
    EXPECT_EQ(h.writerWrites(), 3u);
    EXPECT_EQ(told.load(), 1);
}

// Partner codes reach the avatar cache from the network: only plain digit codes name a file.
TEST_F(StoresTest, AvatarFilesAreNamedOnlyByDigitCodes) {
    ConnectionHistory h;
    struct Case {
        std::string id;
        bool stored;
    };
    const Case cases[] = {
        {"123456789", true}, {"1", true}, {"1234567890123456", true},
        {"12345678901234567", false}, {"", false}, {"../settings", false}, {"a/b", false},
        {".hidden", false}, {"12 34", false}, {"123abc", false}, {"..", false},
    };
    for (const Case& c : cases) {
        h.saveAvatar(c.id, "iVBORw0KGgo=");
        h.flushWrites();  // the pictures are written by the history's writer
        EXPECT_EQ(h.loadAvatar(c.id), c.stored ? "iVBORw0KGgo=" : "") << c.id;
        EXPECT_EQ(ConnectionHistory::avatarPath(c.id).empty(), !c.stored) << c.id;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/settings.b64"));
    EXPECT_EQ(mode(dir_ + "/avatars/123456789.b64"), 0600u);
    EXPECT_EQ(mode(dir_), 0700u);

    h.saveAvatar("123456789", "");
    h.flushWrites();
    EXPECT_EQ(h.loadAvatar("123456789"), "iVBORw0KGgo=") << "an empty avatar changes nothing";
}

TEST_F(StoresTest, AvatarTextIsCappedAtOneMebibyte) {
    ConnectionHistory h;
    const std::string atCap(ConnectionHistory::kMaxAvatarBytes, 'A');
    h.saveAvatar("111", atCap);
    h.flushWrites();
    EXPECT_EQ(h.loadAvatar("111"), atCap);
    h.saveAvatar("222", atCap + "A");
    h.flushWrites();
    EXPECT_FALSE(fs::exists(dir_ + "/avatars/222.b64"));
    // A file that grew beyond the cap some other way is not read either.
    std::ofstream(dir_ + "/avatars/333.b64", std::ios::binary) << atCap << "A";
    EXPECT_EQ(h.loadAvatar("333"), "");
    std::ofstream(dir_ + "/avatars/444.b64", std::ios::binary) << "\xC3(";
    EXPECT_EQ(h.loadAvatar("444"), "") << "not UTF-8";
}

// A host repeating its identity must not cost a disk write per message: each save replaces the
// file (a new inode), so an unchanged inode shows that nothing was written.
TEST_F(StoresTest, AnAvatarEqualToTheOneWrittenIsNotWrittenAgain) {
    ConnectionHistory h;
    const std::string path = dir_ + "/avatars/123456789.b64";
    const auto inode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    h.saveAvatar("123456789", "iVBORw0KGgo=");
    h.flushWrites();
    const auto first = inode();
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 1000; ++i) {
        h.saveAvatar("123456789", "iVBORw0KGgo=");
        if (i % 100 == 0) h.flushWrites();  // some while a write waits, some after it ran
    }
    h.flushWrites();
    EXPECT_EQ(inode(), first) << "the same picture again wrote the file again";
    h.saveAvatar("123456789", "R0lGODlh");
    h.flushWrites();
    EXPECT_NE(inode(), first) << "a changed picture is written";
    EXPECT_EQ(h.loadAvatar("123456789"), "R0lGODlh");
    h.saveAvatar("987654321", "R0lGODlh");
    h.flushWrites();
    EXPECT_EQ(h.loadAvatar("987654321"), "R0lGODlh") << "the same picture of another partner is its own";
}

TEST_F(StoresTest, AddressBookRoundTripsWithProtectedPasswords) {
    AddressBook book;
    book.entries = {{"Office", "123456789", "s3cret"},
                    {"Home", "987654321", ""},
                    {"Lab", "555555555", std::string("p\xC3\xBC\0x", 5)}};
    ASSERT_TRUE(book.save());
    EXPECT_EQ(mode(AddressBook::filePath()), 0600u);
    EXPECT_EQ(mode(dir_), 0700u);

    const std::string text = readRaw("addressbook.json");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    nlohmann::json doc = nlohmann::json::parse(text);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["unattendedPw"].get<std::string>().rfind("ENC:", 0), 0u);
    EXPECT_EQ(doc[1]["unattendedPw"], "");
    EXPECT_EQ(doc[0]["label"], "Office");
    EXPECT_EQ(doc[0]["partnerId"], "123456789");

    AddressBook back;
    back.load();
    ASSERT_EQ(back.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.entries[i].label, book.entries[i].label);
        EXPECT_EQ(back.entries[i].partnerId, book.entries[i].partnerId);
        EXPECT_EQ(back.entries[i].unattendedPw, book.entries[i].unattendedPw);
    }

    back.updateEntry(1, {"Home 2", "987654321", "new"});
    back.updateEntry(3, {"x", "y", "z"});
    back.updateEntry(-1, {"x", "y", "z"});
    AddressBook again;
    again.load();
    ASSERT_EQ(again.entries.size(), 3u);
    EXPECT_EQ(again.entries[1].label, "Home 2");
    EXPECT_EQ(again.entries[1].unattendedPw, "new");
}

TEST_F(StoresTest, AddressBookEntriesAreNeverRejectedOnlyOddValuesDropped) {
    writeRaw("addressbook.json",
             R"([{"label": "A", "partnerId": "1", "unattendedPw": 42}, 7, {"label": ["x"], "partnerId": "2"},
                 {"label": "C", "partnerId": "3", "unattendedPw": "plain"}])");
    AddressBook book;
    testing::internal::CaptureStdout();
    book.load();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(book.entries.size(), 3u);
    EXPECT_EQ(book.entries[0].unattendedPw, "");
    EXPECT_EQ(book.entries[1].label, "");
    EXPECT_EQ(book.entries[1].partnerId, "2");
    EXPECT_EQ(book.entries[2].unattendedPw, "plain");
    EXPECT_NE(out.find("[AddressBook] Loaded 3 entries"), std::string::npos);

    for (const char* text : {"{\"label\": \"A\"}", "[{", ""}) {
        writeRaw("addressbook.json", text);
        book.load();
        EXPECT_TRUE(book.entries.empty()) << text;
    }
}

namespace {

// One of the two stores behind the same questions, for a table of cases over both.
struct StoreUnderTest {
    const char* name;
    const char* file;
    uint32_t unreadableNotice, damagedNotice;
    const char* logPrefix;  // how its lines about the file begin
    bool logsToStdout;
    // A store with `reader`, loaded; how many items it holds; one more item; a save (true when
    // it wrote the file); the file's items as text, as a fresh store reads them.
    std::function<void(quorvin::StoreFileReader)> open;
    std::function<size_t()> count;
    std::function<void(int)> add;
    std::function<bool()> save;
    std::function<std::vector<std::string>()> freshRead;
};

// The read the tests fail: root, whom the tests run as in CI, reads any file whatever its
// permissions, so no permission and a disk error are injected for the store's file.
struct FailingReads {
    std::string path;
    int error = 0;  // 0: reads go through
};

quorvin::StoreFileReader readerFailing(const std::shared_ptr<FailingReads>& failing) {
    return [failing](const std::string& path, std::string& out) {
        if (failing->error != 0 && path == failing->path) return failing->error;
        return quorvin::readStoreFile(path, out);
    };
}

std::vector<std::string> keptCopies(const std::string& dir, const std::string& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(file + ".damaged-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A store's file that is there and cannot be read (no permission, a disk error, a folder in its
// place) is never taken for an empty one that the next save replaces, which would lose every
// saved device and its protected password, or the history: it is left exactly as it is, the store
// goes on with what it holds and says so once. A file that no longer parses (cut short, not a
// list) is kept aside under its own name before anything is written in its place.
TEST_F(StoresTest, AStoreFileThatCannotBeReadIsNeverWrittenOverAndADamagedOneIsKeptAside) {
    installKnownKey();
    std::unique_ptr<AddressBook> book;
    std::unique_ptr<ConnectionHistory> history;
    const auto bookNames = [] {
        AddressBook fresh;
        fresh.load();
        std::vector<std::string> out;
        for (const auto& e : fresh.entries) out.push_back(e.label + "/" + e.partnerId + "/" + e.unattendedPw);
        return out;
    };
    const auto historyNames = [] {
        ConnectionHistory fresh;
        fresh.load();
        std::vector<std::string> out;
        for (const auto& r : fresh.records) out.push_back(r.partnerId + "/" + r.computerName);
        return out;
    };
    const StoreUnderTest stores[] = {
        {"address book", "addressbook.json", quorvin::kAddressBookUnreadable, quorvin::kAddressBookDamaged,
         "[AddressBook] Address book", true,
         [&](quorvin::StoreFileReader r) {
             book = std::make_unique<AddressBook>(std::move(r));
             book->load();
         },
         [&] { return book->entries.size(); },
         [&](int i) { book->entries.push_back({"Dev" + std::to_string(i), std::to_string(100000000 + i), "pw" + std::to_string(i)}); },
         [&] { return book->save(); }, bookNames},
        {"history", "connections.json", quorvin::kHistoryUnreadable, quorvin::kHistoryDamaged,
         "[History] Connection history", false,
         [&](quorvin::StoreFileReader r) {
             history = std::make_unique<ConnectionHistory>(std::move(r));
             history->load();
         },
         [&] { return history->records.size(); },
         [&](int i) { history->records.push_back(record(std::to_string(100000000 + i), "pc" + std::to_string(i), "outgoing")); },
         [&] {
             const std::string before = readRaw("connections.json");
             history->save();
             return readRaw("connections.json") != before;
         },
         historyNames},
    };
    enum class How { NoPermission, DiskError, FolderInItsPlace, CutShort, NotAList };
    struct Case {
        const char* name;
        How how;
        bool midRun;  // the file turns so after the store loaded it (else it is so at start)
    };
    const Case cases[] = {
        {"no permission at start", How::NoPermission, false},
        {"disk error at start", How::DiskError, false},
        {"a folder in its place at start", How::FolderInItsPlace, false},
        {"disk error mid-run", How::DiskError, true},
        {"cut short at start", How::CutShort, false},
        {"not a list at start", How::NotAList, false},
        {"cut short mid-run", How::CutShort, true},
    };
    for (const StoreUnderTest& s : stores) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.name);
            quorvin::resetStorageNoticesForTesting();
            const std::string file = path(s.file);
            fs::remove_all(file);
            for (const std::string& kept : keptCopies(dir_, s.file)) fs::remove(kept);
            // Two items saved as the user left them.
            s.open({});
            s.add(1);
            s.add(2);
            ASSERT_TRUE(s.save());
            const std::string good = readRaw(s.file);
            const std::vector<std::string> saved = s.freshRead();
            ASSERT_EQ(saved.size(), 2u);

            const bool unreadable = c.how == How::NoPermission || c.how == How::DiskError || c.how == How::FolderInItsPlace;
            const std::string damaged = c.how == How::CutShort ? good.substr(0, good.size() / 2) : R"({"label": "x"})";
            auto failing = std::make_shared<FailingReads>();
            failing->path = file;
            const auto spoil = [&] {
                if (c.how == How::FolderInItsPlace) {
                    fs::remove(file);
                    fs::create_directory(file);
                } else if (unreadable) {
                    failing->error = c.how == How::NoPermission ? EACCES : EIO;
                } else {
                    writeRaw(s.file, damaged);
                }
            };
            if (!c.midRun) spoil();
            quorvin::takeStorageNotices();
            if (s.logsToStdout) testing::internal::CaptureStdout(); else testing::internal::CaptureStderr();
            s.open(readerFailing(failing));
            EXPECT_EQ(s.count(), c.midRun ? 2u : 0u);
            if (c.midRun) spoil();
            s.add(3);
            const bool firstSave = s.save();
            s.add(4);
            const bool secondSave = s.save();
            const std::string log =
                s.logsToStdout ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.count(), c.midRun ? 4u : 2u) << "the store goes on with what it holds";

            if (unreadable) {
                EXPECT_FALSE(firstSave && secondSave);
                if (c.how == How::FolderInItsPlace) {
                    EXPECT_TRUE(fs::is_directory(file));
                    EXPECT_TRUE(fs::is_empty(file));
                } else {
                    EXPECT_EQ(readRaw(s.file), good) << "the unreadable file is never replaced";
                }
                EXPECT_EQ(countOf(log, s.logPrefix), 1u) << "said once: " << log;
                EXPECT_NE(log.find("left"), std::string::npos) << log;
                EXPECT_EQ(quorvin::takeStorageNotices(), s.unreadableNotice);
                EXPECT_TRUE(keptCopies(dir_, s.file).empty());

                // Readable again: what the file held is all there. A store that never read it
                // still writes nothing over it; one that had read it saves again.
                failing->error = 0;
                if (c.how == How::FolderInItsPlace) {
                    fs::remove(file);
                    writeRaw(s.file, good);
                }
                s.add(5);
                s.save();
                if (c.midRun) {
                    EXPECT_EQ(s.freshRead().size(), 5u);
                } else {
                    EXPECT_EQ(readRaw(s.file), good);
                    EXPECT_EQ(s.freshRead(), saved);
                }
            } else {
                // Damaged: its bytes are kept aside, once, before the store writes its own file.
                EXPECT_TRUE(firstSave && secondSave);
                const std::vector<std::string> kept = keptCopies(dir_, s.file);
                ASSERT_EQ(kept.size(), 1u);
                std::string bytes;
                ASSERT_TRUE(quorvin::paths::readFile(kept[0], bytes));
                EXPECT_EQ(bytes, damaged);
                EXPECT_EQ(mode(kept[0]), 0600u);
                EXPECT_EQ(countOf(log, s.logPrefix), 1u) << log;
                EXPECT_NE(log.find("kept it as " + kept[0]), std::string::npos) << log;
                EXPECT_EQ(s.freshRead().size(), c.midRun ? 4u : 2u);
                EXPECT_EQ(quorvin::takeStorageNotices(), c.midRun ? 0u : s.damagedNotice)
                    << "the user hears of a store that starts empty";
            }
        }
    }
}

// A store whose load could not read its file reads it again when asked (its page is opened): the
// address book then holds the file's devices with their passwords, and the history the file's
// records behind those of this run, saved together. While the file still cannot be read nothing
// changes.
TEST_F(StoresTest, AStoreHeldByAnUnreadableFileReadsItAgainOnceItCanBeRead) {
    installKnownKey();
    {
        AddressBook b;
        b.entries = {{"Home", "111222333", "pw"}};
        ASSERT_TRUE(b.save());
        ConnectionHistory h;
        h.addRecord(record("444555666", "Earlier", "outgoing"));
    }
    auto bookReads = std::make_shared<FailingReads>();
    bookReads->path = path("addressbook.json");
    bookReads->error = EIO;
    auto historyReads = std::make_shared<FailingReads>();
    historyReads->path = path("connections.json");
    historyReads->error = EACCES;
    AddressBook book(readerFailing(bookReads));
    book.load();
    ConnectionHistory history(readerFailing(historyReads));
    history.load();
    EXPECT_TRUE(book.fileUnreadable());
    EXPECT_TRUE(book.fileUnreadableSinceLoad());
    EXPECT_TRUE(history.fileUnreadable());
    history.addRecord(record("111222333", "This run", "outgoing"));

    EXPECT_FALSE(book.readAgainIfUnreadable());
    EXPECT_FALSE(history.readAgainIfUnreadable());
    EXPECT_TRUE(book.entries.empty());
    ASSERT_EQ(history.records.size(), 1u);

    bookReads->error = 0;
    historyReads->error = 0;
    EXPECT_TRUE(book.readAgainIfUnreadable());
    ASSERT_EQ(book.entries.size(), 1u);
    EXPECT_EQ(book.entries[0].unattendedPw, "pw");
    EXPECT_FALSE(book.fileUnreadable());
    EXPECT_TRUE(history.readAgainIfUnreadable());
    EXPECT_FALSE(history.fileUnreadable());
    const auto names = [](const std::vector<ConnectionRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.computerName);
        return out;
    };
    EXPECT_EQ(names(history.records), (std::vector<std::string>{"This run", "Earlier"}));
    ConnectionHistory fresh;
    fresh.load();
    EXPECT_EQ(names(fresh.records), (std::vector<std::string>{"This run", "Earlier"}));
    // Asked again with nothing held, nothing is read or added twice.
    EXPECT_TRUE(history.readAgainIfUnreadable());
    EXPECT_EQ(history.records.size(), 2u);
}
