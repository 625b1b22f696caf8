#include <gtest/gtest.h>

#include <string>

#include "base/log_text.h"

namespace {

TEST(PrintableForLog, ControlCharactersCannotStartANewRecord) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain reason", "plain reason"},
        {"evil\n2026-01-01 [Basic] forged", "evil?2026-01-01 [Basic] forged"},
        {std::string("a\r\tb\x1b[31m\x7f", 10), "a??b?[31m?"},
        {std::string("nul\0after", 9), "nul?after"},
        {"T\xC3\xBCrk\xC3\xA7" "e", "T\xC3\xBCrk\xC3\xA7" "e"},  // UTF-8 stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(quorvin::printableForLog(c.in), c.out) << c.in;
}

TEST(PrintableForLog, LongTextsAreCutOutsideACharacter) {
    EXPECT_EQ(quorvin::printableForLog(std::string(500, 'x'), 10), std::string(10, 'x') + "...");
    EXPECT_EQ(quorvin::printableForLog("abcdefghij", 10), "abcdefghij");
    // "é" is two bytes; a cut after its first byte backs off to before it.
    EXPECT_EQ(quorvin::printableForLog("abcdefghi\xC3\xA9xyz", 10), "abcdefghi...");
    EXPECT_EQ(quorvin::printableForLog("", 10), "");
}

}  // namespace
