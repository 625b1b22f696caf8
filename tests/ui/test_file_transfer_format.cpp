// The file-transfer window's pure rules: path helpers for both kinds of host, the pane's
// history and row order, the Type column, and the transfer card's size, speed and progress texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ui/file_transfer_format.h"

using namespace quorvin::ui::files;

// Each case feeds literal inputs to functions that keep no state and prints the input on failure,
// so one bad row can be found without a debugger. PathHistory and SpeedMeter are the exceptions:
// they remember earlier calls, so the order of the steps in their cases is part of what is
// checked. The clock is passed to SpeedMeter as plain seconds, so no case sleeps. No case creates
// a widget.
TEST(FileTransferPaths, RootsWindowsStyleAndJoin) {
    for (const char* root : {"", "/", "C:", "C:\\"}) EXPECT_TRUE(IsRootPath(root)) << root;
    for (const char* not_root : {"C:\\Users", "/Users", "C"}) EXPECT_FALSE(IsRootPath(not_root)) << not_root;

    for (const char* win : {"C:\\Users", "c:", "\\\\server\\share", "dir\\file"}) EXPECT_TRUE(IsWindowsStylePath(win)) << win;
    for (const char* posix : {"/Users/bob", "C", ""}) EXPECT_FALSE(IsWindowsStylePath(posix)) << posix;

    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    // The separator follows the base: a backslash for "C:\Users", a slash for "/Users". None is
    // doubled when the base already ends in one, and an empty base or name adds none.
    for (const Case& c : {Case{"C:\\", "Users", "C:\\Users"}, Case{"C:\\Users", "bob", "C:\\Users\\bob"},
                          Case{"/Users", "bob", "/Users/bob"}, Case{"/", "bin", "/bin"}, Case{"", "bob", "bob"},
                          Case{"/Users", "", "/Users"}, Case{"/Users/", "bob", "/Users/bob"}})
        EXPECT_EQ(JoinPath(c.base, c.name), c.joined) << c.base << " + " << c.name;
}

TEST(FileTransferPaths, UpWalksToTheRootAndStopsThere) {
    struct Case {
        const char* from;
        const char* parent;  // "" : nothing above
    };
    // A trailing separator is ignored first, so "C:\Users\bob\" gives "C:\Users". The step that
    // reaches a root keeps its separator: "C:\" and "/", not "C:" and "".
    for (const Case& c : {Case{"C:\\Users\\bob\\", "C:\\Users"}, Case{"C:\\Users", "C:\\"}, Case{"C:\\", ""},
                          Case{"/home/bob", "/home"}, Case{"/home", "/"}, Case{"/", ""}, Case{"", ""}})
        EXPECT_EQ(ParentPath(c.from), c.parent) << c.from;
}

TEST(FileTransferPane, HistoryKeepsTheLastFiftyAndARefreshAddsNone) {
    PathHistory h;
    std::string current = "/start";
    // The 51 moves leave "/start" and "/d0" to "/d49", one more than the cap, and end with "/d50"
    // as the current folder.
    for (int i = 0; i < 51; ++i) {
        const std::string next = "/d" + std::to_string(i);
        h.leave(current, next);
        current = next;
    }
    ASSERT_EQ(h.paths().size(), PathHistory::kCap);
    EXPECT_EQ(h.paths().front(), "/d0");  // "/start" was the oldest and is gone
    h.leave(current, current);
    EXPECT_EQ(h.paths().size(), PathHistory::kCap);
    EXPECT_EQ(h.back(), "/d49");
    // Starts at 1 because the check above already took one path off; the remaining 49 calls empty
    // the history.
    for (size_t i = 1; i < PathHistory::kCap; ++i) h.back();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.back(), "");
}

TEST(FileTransferPane, FoldersFirstThenCaseInsensitiveNamesAndTheTypeColumn) {
    // Compared byte by byte, "Beta2" would come before "alpha". Ignoring case, "beta" is a prefix
    // of "Beta2" and so goes first.
    std::vector<Entry> rows = {{"alpha", false}, {"Beta2", false}, {"beta", false}, {"Zeta", true}, {"..", true, 0, 0, true}};
    SortEntries(rows);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"..", "Zeta", "alpha", "beta", "Beta2"}));

    struct Case {
        const char* name;
        bool isDir;
        const char* english;
        const char* turkish;
    };
    // The extension is matched whatever its case. The dot that opens ".bashrc" starts no
    // extension, and an extension without a name of its own is shown in the text.
    for (const Case& c : {Case{"archive.TAR.GZ", false, "Archive", "Arşiv"}, Case{"Makefile", false, "File", "Dosya"},
                          Case{"photo.HEIC", false, "HEIC File", "HEIC Dosyası"}, Case{"docs", true, "Folder", "Klasör"},
                          Case{"notes.txt", false, "Text", "Metin"}, Case{".bashrc", false, "File", "Dosya"},
                          Case{"report.pdf", false, "PDF", "PDF"}}) {
        EXPECT_EQ(TypeName(c.name, c.isDir, quorvin::Theme::LangEnglish), c.english) << c.name;
        EXPECT_EQ(TypeName(c.name, c.isDir, quorvin::Theme::LangTurkish), c.turkish) << c.name;
    }
}

TEST(FileTransferCard, SizesSpeedsAndProgressTexts) {
    struct Size {
        uint64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is still below 1 MiB, so it reads "1024.00 KiB".
    // GiB is the largest unit here, so 2^40 bytes stay in it.
    for (const Size& s : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.00 KiB"}, Size{1536, "1.50 KiB"},
                          Size{1048575, "1024.00 KiB"}, Size{1048576, "1.00 MiB"}, Size{uint64_t{1} << 40, "1024.00 GiB"}})
        EXPECT_EQ(FormatFileSize(s.bytes), s.text) << s.bytes;
    EXPECT_EQ(FormatSpeed(1024), "1.00 KiB/s");
    EXPECT_EQ(FormatSpeed(999.6), "1000 B/s");
    EXPECT_EQ(FormatSpeed(1048576), "1.00 MiB/s");
    EXPECT_EQ(FormatProgress(1u << 20, 3u << 20), "1.00 MiB / 3.00 MiB (33.3%)");
    // With a total of zero there is nothing to divide by, so only the bytes done are shown.
    EXPECT_EQ(FormatProgress(5, 0), "5 B");
}

TEST(FileTransferCard, SpeedIsAveragedOverAWindowAndNeverWrapsOnALowerCount) {
    SpeedMeter m;
    EXPECT_EQ(m.sample(1000, 10.0), 0.0);       // the first sample opens the window
    EXPECT_EQ(m.sample(400000, 10.2), 0.0);     // under 0.3 s: no change
    // Measured from the first sample: (525288 - 1000) bytes over 0.5 s is 1048576 B/s. The early
    // sample at 10.2 must not have moved the start of the window.
    EXPECT_DOUBLE_EQ(m.sample(1000 + 512 * 1024, 10.5), 512.0 * 1024 / 0.5);
    EXPECT_EQ(FormatSpeed(m.speed()), "1.00 MiB/s");
    // A count that went down is no sample: the unsigned difference would wrap to a huge speed.
    EXPECT_DOUBLE_EQ(m.sample(10, 11.0), 512.0 * 1024 / 0.5);
    EXPECT_TRUE(std::isfinite(m.speed()));
}

TEST(FileTransferPane, DatesAreLocalMinutesAndZeroIsBlank) {
    EXPECT_EQ(FormatDate(0), "");
    // This moment falls in mid-November 2023, so the year holds in every time zone. The day and
    // hour may differ, so only the length and the separators are checked.
    const std::string text = FormatDate(1700000000);
    ASSERT_EQ(text.size(), 16u);
    EXPECT_EQ(text.substr(0, 4), "2023");
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[13], ':');
}
