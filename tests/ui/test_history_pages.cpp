// The Recent connections, Session log and Address book pages and the device dialog, painted into
// the drawing recorder from scripted stores, and what their controls do to the stores.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "platform/dispatch.h"
#include "ui/image.h"
#include "ui/strings.h"
#include "ui/text_format.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecentPage = 1, kLogPage = 2, kBookPage = 3;

ConnectionRecord record(const std::string& id, const std::string& name = "", const std::string& direction = "outgoing",
                        int32_t duration = 0) {
    ConnectionRecord r;
    r.partnerId = id;
    r.computerName = name;
    r.direction = direction;
    r.durationSec = duration;
    r.timestamp = ConnectionHistory::formatTimestamp(1'700'000'000);
    return r;
}

// A 1 x 1 PNG as Base64, the form avatars are stored in.
std::string pngBase64() {
    return "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
}

class HistoryPages : public ViewTest {
protected:
    // Replaces the history, newest first.
    void setRecords(std::vector<ConnectionRecord> records) {
        auto& h = view->connectionHistory();
        std::lock_guard<std::mutex> lock(h.mutex);
        h.records = std::move(records);
    }
    void setBook(std::vector<AddressBookEntry> entries) {
        auto& b = view->addressBook();
        std::lock_guard<std::mutex> lock(b.mutex);
        b.entries = std::move(entries);
    }
    std::vector<AddressBookEntry> book() {
        auto& b = view->addressBook();
        std::lock_guard<std::mutex> lock(b.mutex);
        return b.entries;
    }
    void paint(int page, int width = 1000, int height = 800) {
        view->state().currentPage = page;
        rec.clear();
        render(width, height);
    }
    void press(HitId id) {
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r) << "control " << id << " was not drawn";
        const Point p{r->x + r->width / 2, r->y + r->height / 2};
        view->mouseMoved(p);
        view->mouseDown({p, 1, false});
        view->mouseUp(p);
        rec.clear();
        render();
    }
    size_t countFills(Theme::Color color, double radius) const {
        return static_cast<size_t>(std::count_if(rec.fills.begin(), rec.fills.end(), [&](const auto& f) {
            return f.color == color && f.radius == radius;
        }));
    }

    DrawRecorder rec;
};

TEST_F(HistoryPages, RecentShowsEachPartnersNewestRecordOnceAndAtMost100) {
    std::vector<ConnectionRecord> rs;
    for (int i = 0; i < 10; ++i) rs.push_back(record("111222333", "Name " + std::to_string(i)));
    rs.insert(rs.begin() + 3, record(""));  // no partner: never an entry
    setRecords(rs);
    auto entries = view->distinctRecentRecords();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].computerName, "Name 0") << "the newest record";

    rs.clear();
    for (int i = 0; i < 150; ++i) rs.push_back(record(std::to_string(100000000 + i)));
    setRecords(rs);
    entries = view->distinctRecentRecords();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries[99].partnerId, "100000099");

    // Only records without a partner: the title and the view buttons, no entries, no empty text.
    setRecords({record(""), record("")});
    paint(kRecentPage);
    EXPECT_TRUE(view->hitRects().rectOf(HitID::RecentViewToggle));
    EXPECT_FALSE(view->hitRects().rectOf(recentConnectId(0)));
    EXPECT_FALSE(rec.find("No recent connections"));
}

TEST_F(HistoryPages, TheGridTakesAsManyColumnsAsFitAndNamelessPartnersShowTheirCode) {
    for (const auto& [width, columns] : {std::pair{416.0, 2}, {415.0, 1}, {632.0, 3}, {100.0, 1}}) {
        EXPECT_EQ(recentGridColumns(width), columns) << width;
    }
    setRecords({record("123456789"), record("987654321", "Office"), record("555666777")});
    paint(kRecentPage, 416 + 276);
    std::vector<Rect> cards;
    for (const auto& f : rec.fills) {
        if (f.color == Theme::ColorCard && f.radius == 12) cards.push_back(f.rect);
    }
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0], (Rect{248, 116, 200, 200}));
    EXPECT_EQ(cards[1], (Rect{248 + 216, 116, 200, 200}));
    EXPECT_EQ(cards[2], (Rect{248, 116 + 216, 200, 200}));
    EXPECT_TRUE(rec.find("123 456 789")) << "the grouped code stands for the name";
    EXPECT_TRUE(rec.find("Office"));
    EXPECT_EQ(view->state().scrollContentHeight, 2 * 216 + 96);
    // The view toggle resets the scroll.
    view->state().scrollOffset = 40;
    press(HitID::RecentViewToggle);
    EXPECT_FALSE(view->state().rcGridView);
    EXPECT_EQ(view->state().scrollOffset, 0);
    EXPECT_EQ(view->state().scrollContentHeight, 3 * 76 + 96);
}

TEST_F(HistoryPages, RemoveDeletesThePartnersRecordsInBothDirectionsAndSaves) {
    setRecords({record("111111111", "A", "incoming"), record("222222222", "B"), record("111111111", "A", "outgoing")});
    view->connectionHistory().saveAvatar("111111111", pngBase64());
    view->connectionHistory().flushWrites();
    paint(kRecentPage);
    press(recentRemoveId(0));
    ConnectionHistory reread;
    reread.load();
    ASSERT_EQ(reread.records.size(), 1u);
    EXPECT_EQ(reread.records[0].partnerId, "222222222");
    EXPECT_TRUE(fs::exists(ConnectionHistory::avatarPath("111111111"))) << "the avatar file stays";
    press(recentConnectId(0));
    EXPECT_EQ(codesConnected, std::vector<std::string>{"222222222"});
}

TEST_F(HistoryPages, AvatarsAreDecodedOncePerFileVersionAndCodesThatCannotNameAFileReadNone) {
    setRecords({record("111111111", "A"), record("../x", "Evil"), record("22/33", "Slash")});
    view->connectionHistory().saveAvatar("111111111", pngBase64());
    view->connectionHistory().saveAvatar("../x", pngBase64());
    view->connectionHistory().flushWrites();
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "x.b64"));
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "avatars" / ".." / "x.b64"));
    paint(kRecentPage);
    EXPECT_EQ(view->avatarCache().decodes(), 1u);
    for (int i = 0; i < 5; ++i) {
        view->mouseMoved({500.0 + i, 300});
        paint(kRecentPage);
    }
    EXPECT_EQ(view->avatarCache().decodes(), 1u) << "repaints reuse the decoded avatar";
    // A new picture for the partner replaces the file: decoded again.
    view->connectionHistory().saveAvatar("111111111", pngBase64() + "\n");
    view->connectionHistory().flushWrites();
    paint(kRecentPage);
    EXPECT_EQ(view->avatarCache().decodes(), 2u);
    // The two partners without a file name show their initials.
    EXPECT_TRUE(rec.find("E"));
    EXPECT_TRUE(rec.find("S"));
}

// A host's picture comes with its identity and is written by the history's writer, after the
// view's own repaint: once the file is written the page is drawn again (one repaint waiting for
// the writer's pass), and that drawing decodes the new picture. The same picture again writes
// nothing and asks for no second drawing.
TEST_F(HistoryPages, AHostsPictureIsDrawnAgainOnceItsFileIsWritten) {
    setRecords({record("111111111", "A")});
    paint(kRecentPage);
    ASSERT_EQ(view->avatarCache().decodes(), 0u);
    struct Step {
        std::string picture;
        int repaintsAfterWrite;
        uint64_t decodes;
    };
    const Step steps[] = {{pngBase64(), 1, 1}, {pngBase64(), 0, 1}, {pngBase64() + "\n", 1, 2}};
    for (const Step& step : steps) {
        platform::pumpMainQueue();
        const int before = window.repaints;
        view->handleHostIdentityNotification("111111111", std::nullopt, step.picture);
        const int own = window.repaints - before;
        // Once the writer is through, what it told the main thread waits there.
        view->connectionHistory().flushWrites();
        platform::pumpMainQueue();
        EXPECT_EQ(window.repaints - before - own, step.repaintsAfterWrite);
        paint(kRecentPage);
        EXPECT_EQ(view->avatarCache().decodes(), step.decodes);
    }
}

TEST_F(HistoryPages, TheLogShowsEveryRecordWithItsDirectionDurationAndFallbacks) {
    for (const auto& [seconds, text] : {std::pair{0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"},
                                        {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"}, {-5, "-5s"}}) {
        EXPECT_EQ(sessionDurationText(seconds, Theme::LangEnglish), text) << seconds;
    }
    setRecords({record("111222333", "", "incoming", 61), record("", "Box", "outgoing"), record("111222333", "Box", ""),
                record("444555666", "Box", "Incoming")});
    paint(kLogPage);
    EXPECT_TRUE(rec.find("Unknown"));
    EXPECT_TRUE(rec.find("\u2014"));
    EXPECT_TRUE(rec.find("1m 1s"));
    std::vector<std::string> arrows;
    for (const auto& s : rec.symbols) {
        if (s.rect.x >= 248 && s.text.rfind("arrow.", 0) == 0) arrows.push_back(s.text + (s.color == Theme::ColorSuccess ? " green" : " accent"));
    }
    EXPECT_EQ(arrows, (std::vector<std::string>{"arrow.down.circle.fill green", "arrow.up.circle.fill accent",
                                                "arrow.up.circle.fill accent", "arrow.up.circle.fill accent"}));
    EXPECT_EQ(view->state().scrollContentHeight, 4 * 62 + 132);
    for (const auto& h : view->hitRects().rects()) {
        EXPECT_TRUE(h.rect.maxY() <= 36 || h.rect.y >= 800 - 34) << "a control on the log: " << h.identifier;
    }
}

TEST_F(HistoryPages, TheLogDrawsOnlyTheRowsInsideThePanel) {
    std::vector<ConnectionRecord> rs;
    for (int i = 0; i < 1000; ++i) rs.push_back(record(std::to_string(100000000 + i), "Host " + std::to_string(i)));
    setRecords(rs);
    paint(kLogPage);
    EXPECT_LT(countFills(Theme::ColorCard, 10), 15u);
    EXPECT_TRUE(rec.find("Host 0"));
    EXPECT_FALSE(rec.find("Host 20"));
    EXPECT_EQ(view->state().scrollContentHeight, 1000 * 62 + 132);
    // Scrolled to the end: the last rows, and not the first.
    view->state().scrollOffset = 1000 * 62 + 132 - (800 - 70);
    paint(kLogPage);
    EXPECT_TRUE(rec.find("Host 999"));
    EXPECT_FALSE(rec.find("Host 0"));
    EXPECT_LT(countFills(Theme::ColorCard, 10), 15u);
}

// ---------------------------------------------------------------------------------------------
// Address book and device dialog

class AddressBookPage : public HistoryPages {
protected:
    void SetUp() override {
        HistoryPages::SetUp();
        // The real dialog actions, with the view's own save of the book.
        view->actions().saveDeviceFromModal = [this] { view->saveDeviceFromModal(); };
        view->actions().openEditDeviceModal = [this](int i) { view->openEditDeviceModal(i); };
        view->state().currentPage = kBookPage;
    }
    void fill(const std::string& name, const std::string& code, const std::string& password = "") {
        view->modalTextFor(HitID::ModalDeviceName).setText(name);
        view->modalTextFor(HitID::ModalDeviceId).setText(code);
        view->modalTextFor(HitID::ModalUnattendedPassword).setText(password);
    }
    std::vector<AddressBookEntry> saved() {
        AddressBook b;
        b.load();
        return b.entries;
    }
};

TEST_F(AddressBookPage, SaveChecksTheNameAndTheNineDigitCodeAndAppends) {
    paint(kBookPage);
    struct Case {
        const char* name;
        const char* code;
        bool stored;
    };
    for (const Case c : {Case{"Office", "12345678", false}, Case{"", "123456789", false}, Case{"Office", "123456789", true},
                         Case{"Office too", "123456789", true}}) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.code);
        const size_t before = book().size();
        press(HitID::AddDevice);
        ASSERT_TRUE(view->state().showAddDeviceModal);
        fill(c.name, c.code, "pw");
        press(HitID::ModalSave);
        EXPECT_EQ(book().size(), before + (c.stored ? 1 : 0));
        EXPECT_EQ(view->state().showAddDeviceModal, !c.stored) << "an invalid Save keeps the dialog";
        if (!c.stored) press(HitID::ModalCancel);
    }
    const auto entries = saved();
    ASSERT_EQ(entries.size(), 2u) << "duplicates are allowed";
    EXPECT_EQ(entries[1].label, "Office too");
    EXPECT_EQ(entries[1].unattendedPw, "pw");
    paint(kBookPage);
    EXPECT_TRUE(rec.find("123 456 789"));
    EXPECT_EQ(std::count_if(rec.symbols.begin(), rec.symbols.end(), [](const auto& s) { return s.rect.x >= 248 && s.text == "lock.fill"; }), 2);
}

TEST_F(AddressBookPage, EditKeepsThePositionDeleteShiftsAndEscapeSavesNothing) {
    setBook({{"A", "111111111", ""}, {"B", "222222222", ""}, {"C", "333333333", ""}});
    paint(kBookPage);
    press(addressBookEditId(1));
    ASSERT_TRUE(view->state().showAddDeviceModal);
    EXPECT_EQ(view->modalTextFor(HitID::ModalDeviceName).text(), "B");
    EXPECT_TRUE(view->hitRects().rectOf(HitID::ModalDelete));
    view->modalTextFor(HitID::ModalDeviceName).setText("B2");
    press(HitID::ModalSave);
    ASSERT_EQ(saved().size(), 3u);
    EXPECT_EQ(saved()[1].label, "B2");

    // Escape from the password field closes without saving.
    press(addressBookEditId(2));
    press(HitID::ModalUnattendedPassword);
    type("z");
    key(Key::Escape);
    EXPECT_FALSE(view->state().showAddDeviceModal);
    EXPECT_EQ(saved()[2].unattendedPw, "");

    press(addressBookEditId(0));
    press(HitID::ModalDelete);
    const auto entries = saved();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "B2");
    EXPECT_EQ(entries[1].label, "C");
}

TEST_F(AddressBookPage, EveryRowsButtonsActOnTheirOwnEntryAndShortCodesDoNotConnect) {
    std::vector<AddressBookEntry> entries;
    for (int i = 0; i < 60; ++i) entries.push_back({"Device " + std::to_string(i), std::to_string(100000000 + i), ""});
    entries[2].partnerId = "12345";
    setBook(entries);
    paint(kBookPage);
    press(addressBookConnectId(2));
    EXPECT_TRUE(codesConnected.empty()) << "a code of five characters does not connect";
    // The 51st row, scrolled into view.
    view->state().scrollOffset = 50 * 78;
    paint(kBookPage);
    press(addressBookConnectId(50));
    EXPECT_EQ(codesConnected, std::vector<std::string>{"100000050"});
    press(addressBookEditId(50));
    EXPECT_EQ(view->state().editDeviceIndex, 50);
    EXPECT_EQ(view->modalTextFor(HitID::ModalDeviceName).text(), "Device 50");
    // The dialog takes the clicks: the sidebar does not change the page.
    view->mouseMoved({60, QuorvinMainView::sidebarEntryBox(5)->y + 10});
    view->mouseDown({{60, QuorvinMainView::sidebarEntryBox(5)->y + 10}, 1, false});
    EXPECT_EQ(view->state().currentPage, kBookPage);
}

// The device dialog says why a Save kept nothing, in the dialog and in the language, and says
// nothing once the entry is valid.
TEST_F(AddressBookPage, ASaveThatCannotBeTakenSaysWhyInTheDialog) {
    struct Case {
        const char* name;
        const char* code;
        int32_t lang;
        const char* says;
    };
    const Case cases[] = {
        {"Office", "1234567", Theme::LangEnglish, "The device ID must have 9 digits (7 entered)"},
        {"Office", "1234567", Theme::LangTurkish, "Cihaz kimliği 9 haneli olmalı (7 hane girildi)"},
        {"Office", "", Theme::LangEnglish, "The device ID must have 9 digits (0 entered)"},
        {"", "123456789", Theme::LangEnglish, "Enter a device name"},
        {"", "1234", Theme::LangTurkish, "Cihaz adı girin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.code + "/" + std::to_string(c.lang));
        view->state().currentLang = c.lang;
        paint(kBookPage);
        press(HitID::AddDevice);
        EXPECT_EQ(rec.find(c.says), nullptr) << "a new dialog starts without a word";
        fill(c.name, c.code);
        press(HitID::ModalSave);
        ASSERT_TRUE(view->state().showAddDeviceModal) << "the dialog stays with what was typed";
        const DrawRecorder::Text* said = rec.find(c.says);
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->color, Theme::ColorDanger);
        // Inside the card, between the password field and the buttons.
        const double x0 = (1000 - 440) / 2.0, y0 = (800 - 440) / 2.0;
        EXPECT_GE(said->rect.y, y0 + 350);
        EXPECT_LE(said->rect.maxY(), y0 + 374);
        EXPECT_GE(said->rect.x, x0);
        EXPECT_LE(said->rect.maxX(), x0 + 440);
        EXPECT_TRUE(book().empty());
        // The word goes once the user changes what it was about.
        press(HitID::ModalDeviceName);
        type("x");
        rec.clear();
        render();
        EXPECT_EQ(rec.find(c.says), nullptr);
        // Mended, the same dialog saves and closes.
        fill("Office", "123456789");
        press(HitID::ModalSave);
        EXPECT_FALSE(view->state().showAddDeviceModal);
        EXPECT_EQ(book().size(), 1u);
        setBook({});
    }
}

// ---------------------------------------------------------------------------------------------
// Stores whose file is there and cannot be read (a folder in its place stops root too)

class UnreadableStores : public AddressBookPage {
protected:
    void blockFile(const std::string& name) {
        fs::remove_all(path(name));
        fs::create_directories(path(name));
    }
    void unblockFile(const std::string& name) { fs::remove_all(path(name)); }
};

TEST_F(UnreadableStores, TheAddressBookSaysItCouldNotBeReadAndTakesNoDeviceUntilItCan) {
    blockFile("addressbook.json");
    view->addressBook().load();
    for (const int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        SCOPED_TRACE(lang);
        view->state().currentLang = lang;
        paint(kBookPage);
        EXPECT_TRUE(rec.find(Strings::addressBookUnreadableHeading(lang)));
        EXPECT_TRUE(rec.find(Strings::addressBookUnreadableDetail(lang)));
        EXPECT_FALSE(rec.find(Theme::L(lang, "Kayıtlı cihaz yok", "No saved devices"))) << "not an empty book";
        press(HitID::AddDevice);
        EXPECT_FALSE(view->state().showAddDeviceModal) << "no device is taken that would be lost";
    }
    // A dialog already open when the file went bad takes nothing either, and says why.
    view->state().showAddDeviceModal = true;
    view->state().editDeviceIndex = -1;
    paint(kBookPage);
    fill("Office", "123456789");
    press(HitID::ModalSave);
    EXPECT_TRUE(view->state().showAddDeviceModal);
    EXPECT_TRUE(rec.find(Strings::deviceNotSavedUnreadable(Theme::LangEnglish)));
    EXPECT_TRUE(book().empty());
    EXPECT_TRUE(fs::is_directory(path("addressbook.json"))) << "the file is left as it is";
    press(HitID::ModalCancel);

    // Mended: the next Add reads the file, shows its devices, and takes the new one beside them.
    unblockFile("addressbook.json");
    ASSERT_TRUE(writeText(path("addressbook.json"), R"([{"label":"Home","partnerId":"111222333","unattendedPw":""}])"));
    press(HitID::AddDevice);
    ASSERT_TRUE(view->state().showAddDeviceModal);
    fill("Office", "123456789");
    press(HitID::ModalSave);
    EXPECT_FALSE(view->state().showAddDeviceModal);
    const auto entries = saved();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Home");
    EXPECT_EQ(entries[1].label, "Office");
    paint(kBookPage);
    EXPECT_FALSE(rec.find(Strings::addressBookUnreadableLine(Theme::LangEnglish)));
}

// A file that becomes unreadable after the load: an addition, an edit or a removal that cannot
// be saved is taken back, the page keeps showing what the file holds, and the dialog says why.
TEST_F(UnreadableStores, AChangeTheBookCannotSaveIsTakenBackAndTheDialogSaysWhy) {
    const std::vector<AddressBookEntry> start = {{"A", "111111111", ""}, {"B", "222222222", ""}};
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"add",
         [&] {
             press(HitID::AddDevice);
             fill("C", "333333333");
             press(HitID::ModalSave);
         }},
        {"edit",
         [&] {
             press(addressBookEditId(1));
             view->modalTextFor(HitID::ModalDeviceName).setText("B2");
             press(HitID::ModalSave);
         }},
        {"delete",
         [&] {
             press(addressBookEditId(0));
             press(HitID::ModalDelete);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unblockFile("addressbook.json");
        setBook(start);
        ASSERT_TRUE(view->addressBook().save());
        view->addressBook().load();
        blockFile("addressbook.json");
        paint(kBookPage);
        c.act();
        EXPECT_TRUE(view->state().showAddDeviceModal);
        EXPECT_TRUE(rec.find(Strings::deviceNotSavedUnreadable(Theme::LangEnglish)));
        const auto now = book();
        ASSERT_EQ(now.size(), start.size());
        EXPECT_EQ(now[0].label, "A");
        EXPECT_EQ(now[1].label, "B");
        press(HitID::ModalCancel);
        paint(kBookPage);
        EXPECT_TRUE(rec.find(Strings::addressBookUnreadableLine(Theme::LangEnglish)))
            << "beside the title while the devices show";
    }
}

TEST_F(UnreadableStores, RecentConnectionsAndTheLogSayTheHistoryCouldNotBeReadAndIsNotKept) {
    blockFile("connections.json");
    view->connectionHistory().load();
    for (const int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        SCOPED_TRACE(lang);
        view->state().currentLang = lang;
        for (const int page : {kRecentPage, kLogPage}) {
            paint(page);
            EXPECT_TRUE(rec.find(Strings::historyUnreadableHeading(lang))) << page;
            EXPECT_TRUE(rec.find(Strings::historyUnreadableDetail(lang))) << page;
            EXPECT_FALSE(rec.find(Theme::L(lang, "Son bağlantı yok", "No recent connections"))) << page;
        }
    }
    // A connection of this run shows, with the word that it is not kept.
    view->connectionHistory().addRecord(record("111222333", "Box"));
    EXPECT_TRUE(fs::is_directory(path("connections.json"))) << "the file is left as it is";
    for (const int32_t lang : {Theme::LangTurkish, Theme::LangEnglish}) {
        view->state().currentLang = lang;
        for (const int page : {kRecentPage, kLogPage}) {
            paint(page);
            EXPECT_TRUE(rec.find("Box")) << page;
            const DrawRecorder::Text* line = rec.find(Strings::historyUnreadableLine(lang));
            ASSERT_NE(line, nullptr) << page;
            EXPECT_EQ(line->color, Theme::ColorWarning);
            EXPECT_LE(line->rect.maxX(), 1000 - 28) << "inside the page";
        }
    }
}

// Opening a page looks at a file that could not be read again: once the user mended it, its
// devices and connections show, and the connections of this run stay in front and are saved
// with the file's.
TEST_F(UnreadableStores, OpeningAPageReadsAMendedFileAndKeepsWhatThisRunAdded) {
    blockFile("connections.json");
    blockFile("addressbook.json");
    view->connectionHistory().load();
    view->addressBook().load();
    view->connectionHistory().addRecord(record("111222333", "This run"));
    const auto openPage = [this](int page) {
        const Rect entry = *QuorvinMainView::sidebarEntryBox(page);
        click(entry.x + 10, entry.y + 10);
        ASSERT_EQ(view->state().currentPage, page);
    };
    openPage(kLogPage);  // still unreadable: nothing changes
    EXPECT_TRUE(fs::is_directory(path("connections.json")));
    EXPECT_EQ(view->connectionHistory().records.size(), 1u);

    unblockFile("connections.json");
    unblockFile("addressbook.json");
    {
        ConnectionHistory earlier;
        earlier.addRecord(record("444555666", "Earlier"));
    }
    ASSERT_TRUE(writeText(path("addressbook.json"), R"([{"label":"Home","partnerId":"111222333","unattendedPw":""}])"));
    openPage(kRecentPage);
    {
        ConnectionHistory file;
        file.load();
        ASSERT_EQ(file.records.size(), 2u);
        EXPECT_EQ(file.records[0].computerName, "This run");
        EXPECT_EQ(file.records[1].computerName, "Earlier");
    }
    paint(kRecentPage);
    EXPECT_TRUE(rec.find("Earlier"));
    EXPECT_FALSE(rec.find(Strings::historyUnreadableLine(Theme::LangEnglish)));
    openPage(kBookPage);
    paint(kBookPage);
    EXPECT_TRUE(rec.find("Home"));
    EXPECT_FALSE(rec.find(Strings::addressBookUnreadableHeading(Theme::LangEnglish)));
}

// ---------------------------------------------------------------------------------------------
// The log's rows of connections that still run

TEST_F(HistoryPages, TheLogShowsAConnectionThatStillRunsWithItsTimeSoFar) {
    platform::ScopedManualClock clock;
    const int64_t now = clock->wallMs() / 1000;
    // A viewer on this host for 65 s, this program's own session to another host for over an
    // hour, an attempt still being set up, and a connection long over.
    SessionCard card;
    card.sessionId = "s1";
    card.viewerCode = "111222333";
    card.connectedAt = now - 65;
    card.connectionTimestamp = ConnectionHistory::formatTimestamp(now - 65);
    view->state().activeSessions.push_back(card);
    view->state().isViewerConnected = true;
    auto running = std::make_shared<OutgoingViewerWindow>();
    running->partnerCode = "444555666";
    running->connectionStart = now - 3700;
    running->connectionTimestamp = ConnectionHistory::formatTimestamp(now - 3700);
    view->state().viewerWindowControllers.push_back(running);
    auto attempt = std::make_shared<OutgoingViewerWindow>();
    attempt->partnerCode = "777888999";
    attempt->connectionStart = now - 2;
    attempt->connectionTimestamp = ConnectionHistory::formatTimestamp(now - 2);
    view->state().pendingViewerWindow = attempt;
    const auto rowOf = [](const std::string& id, const std::string& direction, const std::string& ts, int32_t d) {
        ConnectionRecord r = record(id, "Box " + id, direction, d);
        r.timestamp = ts;
        return r;
    };
    setRecords({rowOf("777888999", "outgoing", attempt->connectionTimestamp, 0),
                rowOf("111222333", "incoming", card.connectionTimestamp, 0),
                rowOf("444555666", "outgoing", running->connectionTimestamp, 0),
                // The same partner and time in the other direction is another connection.
                rowOf("111222333", "outgoing", card.connectionTimestamp, 0),
                rowOf("123123123", "outgoing", ConnectionHistory::formatTimestamp(now - 9000), 0)});
    const auto count = [this](const std::string& text) {
        return std::count_if(rec.texts.begin(), rec.texts.end(), [&](const auto& t) { return t.text == text; });
    };
    paint(kLogPage);
    EXPECT_EQ(count("Running"), 2);
    EXPECT_EQ(count("1m 5s"), 1);
    EXPECT_EQ(count("1h 1m"), 1);
    EXPECT_EQ(count("Connecting"), 1);
    EXPECT_EQ(count("0s"), 2) << "the connections that are over keep their length";
    view->state().currentLang = Theme::LangTurkish;
    paint(kLogPage);
    EXPECT_EQ(count("Sürüyor"), 2);
    EXPECT_EQ(count("Bağlanıyor"), 1);
    EXPECT_EQ(count("1 dk 5 sn"), 1);

    // The time goes on while the page shows: the page is painted again each second.
    view->state().currentLang = Theme::LangEnglish;
    paint(kLogPage);
    ASSERT_TRUE(view->liveLogTimerRunning());
    const int before = window.repaints;
    clock->advanceMs(60'000);
    platform::pumpMainQueue();
    EXPECT_GT(window.repaints, before);
    paint(kLogPage);
    EXPECT_EQ(count("2m 5s"), 1);

    // The viewer leaves: its row gets its length and no longer runs.
    view->hostViewerDisconnected("s1");
    paint(kLogPage);
    EXPECT_EQ(count("Running"), 1);
    EXPECT_EQ(count("2m 5s"), 1) << "the length it ended with";
    // Another page: nothing keeps counting for the log.
    paint(kRecentPage);
    clock->advanceMs(2'000);
    platform::pumpMainQueue();
    EXPECT_FALSE(view->liveLogTimerRunning());
}

}  // namespace
}  // namespace quorvin::test
