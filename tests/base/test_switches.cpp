// The switch reader's rule families, the readings of the helpers they replaced, and the table of
// switches checked against the names the sources actually read.
#include "base/switches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sw = quorvin::switches;
using sw::Garbage;
using sw::OffWhen;

namespace {

std::string label(const char* value) { return value ? std::string("\"") + value + "\"" : std::string("unset"); }

// ---------------------------------------------------------------------------------------------
// On/off families. Each column is one family; the comment names the readers it replaced, whose
// readings the column was taken from.

struct FlagRow {
    const char* value;  // nullptr: unset
    bool onUnlessZero;            // capture parseFeatureSwitch; congestion parseSwitchOffOnlyForZero,
                                  // parseOffOnlyForZero, offForZero, isZero
    bool onUnlessLeadingZero;     // sender !(v && v[0] == '0'); log QUORVIN_LOG_ASYNC
    bool optIn;                   // capture parseOptInSwitch; congestion parseSwitchOnWhenSet
    bool optInUnlessLeadingZero;  // sender parseDiagnosticSwitch; log flags
    bool onlyForOne;              // capture parseExactlyOneSwitch
    bool offWordOn;               // sender parseRecoverySwitch, parseRecoveryIdrLifecycleSwitch,
                                  // parseRecoveryDefaultOn
    bool offWordOff;              // parseRecoveryDefaultOff
    bool offWordAnyCaseOn;        // hostLocalInputPrioritySwitchOn
    bool falseLikeOff;            // frame_lifecycle::envBool(name, false)
    bool leadingZeroEmptyOn;      // parseWanDeadlinePacingShadow
};

TEST(SwitchFamilies, OnOffTable) {
    // clang-format off
    const FlagRow rows[] = {
        //                 unless0 unlessLead0 optIn optInLead0 one  word  wordOff anyCase falseLike shadow
        {nullptr,          true,   true,       false, false,    false, true,  false, true,   false,    false},
        {"",               true,   true,       false, false,    false, true,  false, true,   false,    true},
        {"0",              false,  false,      false, false,    false, false, false, false,  false,    false},
        {"00",             true,   false,      true,  false,    false, true,  true,  true,   true,     false},
        {"01",             true,   false,      true,  false,    false, true,  true,  true,   true,     false},
        {"1",              true,   true,       true,  true,     true,  true,  true,  true,   true,     true},
        {" 1",             true,   true,       true,  true,     false, true,  true,  true,   true,     true},
        {"false",          true,   true,       true,  true,     false, false, false, false,  false,    true},
        {"FALSE",          true,   true,       true,  true,     false, true,  true,  false,  false,    true},
        {"False",          true,   true,       true,  true,     false, true,  true,  false,  false,    true},
        {"off",            true,   true,       true,  true,     false, false, false, true,   true,     true},
        {"OFF",            true,   true,       true,  true,     false, true,  true,  true,   true,     true},
        {"no",             true,   true,       true,  true,     false, true,  true,  true,   false,    true},
        {"N",              true,   true,       true,  true,     false, true,  true,  true,   false,    true},
        {"12abc",          true,   true,       true,  true,     false, true,  true,  true,   true,     true},
        {"abc",            true,   true,       true,  true,     false, true,  true,  true,   true,     true},
        {"0 ",             true,   false,      true,  false,    false, true,  true,  true,   true,     false},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(label(r.value));
        EXPECT_EQ(sw::onUnlessZero(r.value), r.onUnlessZero);
        EXPECT_EQ(sw::onUnlessLeadingZero(r.value), r.onUnlessLeadingZero);
        EXPECT_EQ(sw::optIn(r.value), r.optIn);
        EXPECT_EQ(sw::optInUnlessLeadingZero(r.value), r.optInUnlessLeadingZero);
        EXPECT_EQ(sw::onlyForOne(r.value), r.onlyForOne);
        EXPECT_EQ(sw::onUnlessOffWordOr(r.value, true), r.offWordOn);
        EXPECT_EQ(sw::onUnlessOffWordOr(r.value, false), r.offWordOff);
        EXPECT_EQ(sw::flag(r.value, true, true, OffWhen::OffWordAnyCase), r.offWordAnyCaseOn);
        EXPECT_EQ(sw::flag(r.value, false, false, OffWhen::FalseLike), r.falseLikeOff);
        EXPECT_EQ(sw::flag(r.value, false, true, OffWhen::LeadingZero), r.leadingZeroEmptyOn);
    }
}

TEST(SwitchFamilies, DefaultAppliesOnlyWhileUnsetOrEmpty) {
    // A set value decides by itself whatever the default; unset and empty give the default.
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "default on" : "default off");
        EXPECT_EQ(sw::onUnlessZeroOr(nullptr, fallback), fallback);
        EXPECT_EQ(sw::onUnlessZeroOr("", fallback), fallback);
        EXPECT_TRUE(sw::onUnlessZeroOr("yes", fallback));
        EXPECT_FALSE(sw::onUnlessZeroOr("0", fallback));
        EXPECT_EQ(sw::flag(nullptr, fallback, fallback, OffWhen::FalseLike), fallback);
        EXPECT_EQ(sw::flag("", fallback, fallback, OffWhen::FalseLike), fallback);
        EXPECT_TRUE(sw::flag("yes", fallback, fallback, OffWhen::FalseLike));
        EXPECT_FALSE(sw::flag("n", fallback, fallback, OffWhen::FalseLike));
    }
}

// ---------------------------------------------------------------------------------------------
// Number families, default 7 and range -5..100.
//   leadingInteger Zero: capture parseIntegerSwitch, the log's atoi/atol, loss containment's strtoll
//   leadingInteger Fallback: frame_lifecycle::envInt, parseViewerProgressTimeoutMs
//   wholeInteger: sender parseWholeDecimal, congestion parseWholeInteger, parseVisualCrf

constexpr int64_t kNone = std::numeric_limits<int64_t>::min();  // wholeInteger: no value

struct IntegerRow {
    const char* value;
    int64_t zero, fallback, whole;
};

TEST(SwitchFamilies, IntegerTable) {
    const IntegerRow rows[] = {
        {nullptr, 7, 7, kNone},
        {"", 7, 7, kNone},
        {"0", 0, 0, 0},
        {"00", 0, 0, 0},
        {"01", 1, 1, 1},
        {"1", 1, 1, 1},
        {"-3", -3, -3, -3},
        {"-9", -5, -5, -9},                  // clamped, but a whole number
        {"250", 100, 100, 250},
        {"12abc", 12, 12, kNone},
        {"2.9", 2, 2, kNone},
        {" 42", 42, 42, 42},
        {"42 ", 42, 42, kNone},
        {"abc", 0, 7, kNone},
        {"false", 0, 7, kNone},
        {"nan", 0, 7, kNone},
        {"99999999999999999999", 100, 100, kNone},  // saturates, never undefined
        {"-99999999999999999999", -5, -5, kNone},
        {"9223372036854775807", 100, 100, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(label(r.value));
        EXPECT_EQ(sw::leadingInteger(r.value, 7, -5, 100, Garbage::Zero), r.zero);
        EXPECT_EQ(sw::leadingInteger(r.value, 7, -5, 100, Garbage::Fallback), r.fallback);
        const std::optional<int64_t> whole = sw::wholeInteger(r.value);
        EXPECT_EQ(whole.value_or(kNone), r.whole);
    }
    // Text without a number reads as 0 and is then clamped like any number; a default is not.
    EXPECT_EQ(sw::leadingInteger("abc", 3, 1, 30, Garbage::Zero), 1);
    EXPECT_EQ(sw::leadingInteger(nullptr, 700, 1, 30, Garbage::Zero), 700);
    EXPECT_EQ(sw::leadingInteger("x", 700, 1, 30, Garbage::Fallback), 700);
}

struct DecimalRow {
    const char* value;
    double zero, fallback;
};

TEST(SwitchFamilies, DecimalTable) {
    // Default 0.25, range -1..10.
    //   Zero: capture parseDecimalSwitch; Fallback: frame_lifecycle::envDouble
    const DecimalRow rows[] = {
        {nullptr, 0.25, 0.25}, {"", 0.25, 0.25},   {"0", 0, 0},          {"1.5", 1.5, 1.5},
        {"1e-1", 0.1, 0.1},    {"0.3x", 0.3, 0.3}, {"12abc", 10, 10},    {"-5", -1, -1},
        {"abc", 0, 0.25},      {"nan", 0, 0.25},   {"-nan", 0, 0.25},    {"NAN(1)", 0, 0.25},
        {"inf", 10, 10},       {"-inf", -1, -1},   {"1e400", 10, 10},    {"-1e400", -1, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(label(r.value));
        const double zero = sw::leadingDecimal(r.value, 0.25, -1.0, 10.0, Garbage::Zero);
        const double fallback = sw::leadingDecimal(r.value, 0.25, -1.0, 10.0, Garbage::Fallback);
        ASSERT_FALSE(std::isnan(zero));
        ASSERT_FALSE(std::isnan(fallback));
        EXPECT_DOUBLE_EQ(zero, r.zero);
        EXPECT_DOUBLE_EQ(fallback, r.fallback);
    }
}

TEST(SwitchFamilies, ReadUsesTheLookupAndElseTheProcessEnvironment) {
    const sw::EnvLookup lookup = [](const char* name) -> const char* {
        return std::string(name) == "QUORVIN_TEST_ONLY_NAME" ? "from-lookup" : nullptr;
    };
    EXPECT_STREQ(sw::read(lookup, "QUORVIN_TEST_ONLY_NAME"), "from-lookup");
    EXPECT_EQ(sw::read(lookup, "PATH"), nullptr);  // a lookup hides the environment
    EXPECT_STREQ(sw::read({}, "PATH"), std::getenv("PATH"));
    EXPECT_STREQ(sw::read(sw::processEnv(), "PATH"), std::getenv("PATH"));
}

// ---------------------------------------------------------------------------------------------
// Overrides: what a test sets stands in for the process environment in the program's own reads.

TEST(SwitchOverride, StandsInForTheEnvironmentWhileItLives) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    {
        const sw::ScopedSwitchOverride outer({{"QUORVIN_TEST_ONLY_A", "outer"}, {"PATH", nullptr}});
        EXPECT_STREQ(sw::read({}, "QUORVIN_TEST_ONLY_A"), "outer");
        EXPECT_STREQ(sw::read(sw::processEnv(), "QUORVIN_TEST_ONLY_A"), "outer");
        EXPECT_EQ(sw::read({}, "PATH"), nullptr) << "a nullptr value reads as unset";
        EXPECT_STREQ(sw::read({}, "HOME"), std::getenv("HOME")) << "names it does not set read the environment";
        EXPECT_EQ(std::getenv("QUORVIN_TEST_ONLY_A"), nullptr) << "the process environment is untouched";
        {
            // The newest override that names a switch decides it; the others still show through.
            const sw::ScopedSwitchOverride inner("QUORVIN_TEST_ONLY_A", "");
            EXPECT_STREQ(sw::read({}, "QUORVIN_TEST_ONLY_A"), "");
            EXPECT_EQ(sw::read({}, "PATH"), nullptr);
        }
        EXPECT_STREQ(sw::read({}, "QUORVIN_TEST_ONLY_A"), "outer");
        // An explicit lookup is the caller's whole environment: overrides do not reach it.
        const sw::EnvLookup none = [](const char*) -> const char* { return nullptr; };
        EXPECT_EQ(sw::read(none, "QUORVIN_TEST_ONLY_A"), nullptr);
    }
    EXPECT_EQ(sw::read({}, "QUORVIN_TEST_ONLY_A"), nullptr);
    EXPECT_STREQ(sw::read({}, "PATH"), path);
}

TEST(SwitchOverride, ValuesOutliveTheOverride) {
    const char* kept = nullptr;
    {
        std::string value = "temporary text";
        const sw::ScopedSwitchOverride o("QUORVIN_TEST_ONLY_A", value.c_str());
        value.assign(value.size(), 'x');  // the override keeps its own copy
        kept = sw::read({}, "QUORVIN_TEST_ONLY_A");
    }
    // A reader on another thread may still hold the pointer when the test ends the override.
    EXPECT_STREQ(kept, "temporary text");
}

int cachedReads = 0;
int readTestSwitch() {
    ++cachedReads;
    return static_cast<int>(sw::leadingInteger(sw::read({}, "QUORVIN_TEST_ONLY_N"), 220, 0, 5000, Garbage::Zero));
}

TEST(SwitchOverride, CachedReadingReadsOnceAndAgainAfterAnOverrideChanges) {
    const sw::CachedReading<int> cached(&readTestSwitch);
    cachedReads = 0;
    EXPECT_EQ(cached.get(), 220);
    EXPECT_EQ(cached.get(), 220);
    EXPECT_EQ(cachedReads, 1) << "read once while nothing changes";
    {
        const sw::ScopedSwitchOverride o("QUORVIN_TEST_ONLY_N", "40");
        EXPECT_EQ(cached.get(), 40);
        EXPECT_EQ(cached.get(), 40);
        EXPECT_EQ(cachedReads, 2);
        const sw::ScopedSwitchOverride more("QUORVIN_TEST_ONLY_N", "9999");
        EXPECT_EQ(cached.get(), 5000);
    }
    EXPECT_EQ(cached.get(), 220) << "the end of the override clears the cache";
    EXPECT_EQ(cachedReads, 4);

    // A negative value survives the packing into one word.
    const sw::CachedReading<int> negative([] { return -7; });
    EXPECT_EQ(negative.get(), -7);
    EXPECT_EQ(negative.get(), -7);
}

TEST(SwitchOverride, ReadersOnOtherThreadsSeeAWholeValue) {
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const char* v = sw::read({}, "QUORVIN_TEST_ONLY_A");
            if (v != nullptr && std::string_view(v) != "one" && std::string_view(v) != "two") ++badReads;
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const sw::ScopedSwitchOverride o("QUORVIN_TEST_ONLY_A", i % 2 ? "one" : "two");
        EXPECT_STREQ(sw::read({}, "QUORVIN_TEST_ONLY_A"), i % 2 ? "one" : "two");
    }
    // Let the reader make some reads whatever the scheduling before it stops.
    const int before = reads.load();
    while (reads.load() < before + 10) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// The capture switches' former helpers, each case as it read before the shared reader: feature
// switch = onUnlessZero, opt-in = optIn, exactly-one = onlyForOne, integer and decimal switches
// = the leading number with text that does not parse counting as 0.

struct FlagCase {
    const char* value;  // nullptr: unset
    bool feature;       // on unless exactly "0"
    bool optIn;         // on when set, non-empty and not exactly "0"
    bool exactlyOne;    // on only for exactly "1"
};

TEST(FormerCaptureHelpers, FlagFamiliesTable) {
    const FlagCase cases[] = {
        {nullptr, true, false, false}, {"", true, false, false},   {"0", false, false, false},
        {"1", true, true, true},       {"00", true, true, false},  {"0 ", true, true, false},
        {"off", true, true, false},    {"false", true, true, false}, {" 1", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("value=\"") + c.value + "\"" : std::string("unset"));
        EXPECT_EQ(sw::onUnlessZero(c.value), c.feature);
        EXPECT_EQ(sw::optIn(c.value), c.optIn);
        EXPECT_EQ(sw::onlyForOne(c.value), c.exactlyOne);
    }
    // A variable default applies only while the switch is unset or empty.
    EXPECT_FALSE(sw::onUnlessZeroOr(nullptr, false));
    EXPECT_FALSE(sw::onUnlessZeroOr("", false));
    EXPECT_TRUE(sw::onUnlessZeroOr("yes", false));
    EXPECT_FALSE(sw::onUnlessZeroOr("0", true));
}

struct NumberCase {
    const char* value;
    double expected;
};

TEST(FormerCaptureHelpers, IntegerParseAndClampTable) {
    // Default 3, range 1..30.
    const NumberCase cases[] = {
        {nullptr, 3}, {"", 3},      {"7", 7},     {"1", 1},     {"30", 30},  {"31", 30},
        {"0", 1},     {"-4", 1},    {"abc", 1},   {"12abc", 12}, {" 9", 9},  {"2.9", 2},
        {"99999999999999999999999", 30},  {"-99999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_EQ(sw::leadingInteger(c.value, 3, 1, 30, Garbage::Zero), static_cast<int64_t>(c.expected));
    }
}

TEST(FormerCaptureHelpers, DecimalParseAndClampTable) {
    // Default 0.25, range 0.01..1.
    const NumberCase cases[] = {
        {nullptr, 0.25}, {"", 0.25},    {"0.5", 0.5}, {"1e-1", 0.1}, {"5", 1.0},  {"0", 0.01},
        {"-1", 0.01},    {"abc", 0.01}, {"nan", 0.01}, {"inf", 1.0}, {"0.3x", 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_DOUBLE_EQ(sw::leadingDecimal(c.value, 0.25, 0.01, 1.0, Garbage::Zero), c.expected);
    }
}


// ---------------------------------------------------------------------------------------------
// The table against the sources.

// Every QUORVIN_ name in the text; with `quoted`, only those written as a whole string literal.
void collectNames(const std::string& text, bool quoted, const std::string& where,
                  std::map<std::string, std::set<std::string>>& out) {
    const std::string prefix = "QUORVIN_";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = at;
        while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) ||
                                     std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
            ++end;
        }
        if (quoted && (at == 0 || text[at - 1] != '"' || end >= text.size() || text[end] != '"')) continue;
        out[text.substr(at, end - at)].insert(where);
    }
}

TEST(SwitchTable, ListsExactlyTheSwitchesTheSourcesRead) {
    namespace fs = std::filesystem;
    const fs::path root = QUORVIN_SOURCE_DIR;
    const fs::path table = root / "base" / "switch_table.cpp";
    ASSERT_TRUE(fs::exists(table)) << table;

    std::map<std::string, std::set<std::string>> used;  // name -> files quoting it
    size_t filesRead = 0;
    for (const char* folder : {"app", "base", "capture", "congestion", "filetransfer", "host", "input", "media",
                               "platform", "server", "signaling", "transport", "ui", "updates", "viewer", "tools"}) {
        const fs::path dir = root / folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc" && ext != ".c") continue;
            if (fs::equivalent(entry.path(), table)) continue;  // the table quotes every name itself
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            collectNames(text.str(), true, fs::relative(entry.path(), root).string(), used);
            ++filesRead;
        }
    }
    ASSERT_GT(filesRead, 50u) << "the source tree was not found under " << root;

    const auto rows = sw::switchTable();
    std::set<std::string> listed;
    std::string previous;
    for (const auto& row : rows) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        // Strictly ascending: in name order, and no name twice.
        EXPECT_LT(previous, name) << "out of order or listed twice";
        previous = name;
        listed.insert(name);
        EXPECT_FALSE(row.rule.empty());
        EXPECT_FALSE(row.fallback.empty());
        EXPECT_FALSE(row.purpose.empty());
        EXPECT_TRUE(used.count(name)) << "listed but read nowhere in the sources";
    }
    for (const auto& [name, files] : used) {
        std::string where;
        for (const auto& f : files) where += f + " ";
        EXPECT_TRUE(listed.count(name)) << name << " is read in " << where << "but missing from switchTable()";
    }
    // A row that points at another switch points at a listed one.
    std::map<std::string, std::set<std::string>> mentioned;
    for (const auto& row : rows) {
        for (const std::string_view text : {row.rule, row.fallback, row.purpose}) {
            collectNames(std::string(text), false, std::string(row.name), mentioned);
        }
    }
    for (const auto& [name, rowsMentioning] : mentioned) {
        EXPECT_TRUE(listed.count(name)) << name << " is mentioned in " << *rowsMentioning.begin();
    }
}

}  // namespace
