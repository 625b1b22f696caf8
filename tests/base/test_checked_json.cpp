// The checked readers: every out-of-range, non-finite or mistyped member reads as absent.
#include "base/checked_json.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
using namespace quorvin::checked;

namespace {

// Expected results for one JSON literal under three target types, where nullopt means the member
// must read as absent. All three are kept as int64_t so that one table can hold values from
// -2147483649 up to INT64_MAX.
struct IntCase {
    const char* literal;
    std::optional<int64_t> asInt32;
    std::optional<int64_t> asUint16;
    std::optional<int64_t> asInt64;
};

}  // namespace

TEST(CheckedJson, IntegerMembersOutsideTheirTypeReadAsAbsent) {
    const IntCase cases[] = {
        {"0", 0, 0, 0},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, std::nullopt, 65536},
        {"-1", -1, std::nullopt, -1},
        {"2147483647", 2147483647, std::nullopt, 2147483647},
        {"2147483648", std::nullopt, std::nullopt, 2147483648LL},
        {"-2147483648", -2147483648LL, std::nullopt, -2147483648LL},
        {"-2147483649", std::nullopt, std::nullopt, -2147483649LL},
        {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
        {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},  // stored as a double
        {"1e300", std::nullopt, std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt, std::nullopt},
        {"1e10", std::nullopt, std::nullopt, 10000000000LL},
        {"9.3e18", std::nullopt, std::nullopt, std::nullopt},  // just past int64
        {"2147483647.9", 2147483647, std::nullopt, 2147483647},
        {"65535.5", 65535, 65535, 65535},
        {"-0.5", 0, 0, 0},
        {"3.7", 3, 3, 3},
        {"\"12\"", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt},
    };
    // The fraction is dropped before the range is judged: 65535.5 still fits uint16_t as 65535,
    // and -0.5 reads as 0 even for the unsigned type. Strings, booleans, null and arrays are not
    // converted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // The literal goes into the text unquoted, so the parser chooses how the number is stored:
        // 65535 as an unsigned integer, -1 as a signed one, 1e10 as a double. The readers meet all
        // three kinds this way.
        const json message = json::parse(std::string("{\"v\":") + c.literal + "}");
        auto i32 = number<int32_t>(message, "v");
        auto u16 = number<uint16_t>(message, "v");
        auto i64 = number<int64_t>(message, "v");
        // Presence is compared on its own, and the value only when both sides have one, so a wrong
        // nullopt fails the test without an empty optional being dereferenced.
        EXPECT_EQ(i32.has_value(), c.asInt32.has_value());
        if (i32 && c.asInt32) {
            EXPECT_EQ(*i32, *c.asInt32);
        }
        EXPECT_EQ(u16.has_value(), c.asUint16.has_value());
        if (u16 && c.asUint16) {
            EXPECT_EQ(*u16, *c.asUint16);
        }
        EXPECT_EQ(i64.has_value(), c.asInt64.has_value());
        if (i64 && c.asInt64) {
            EXPECT_EQ(*i64, *c.asInt64);
        }
    }
}

TEST(CheckedJson, FloatingMembersMustBeFiniteAndInRange) {
    EXPECT_EQ(number<double>(json::parse(R"({"v":1e300})"), "v"), 1e300);
    // 1e300 is finite as a double but far above the largest float, about 3.4e38, so it must read
    // as absent and not as infinity.
    EXPECT_FALSE(number<float>(json::parse(R"({"v":1e300})"), "v"));
    EXPECT_EQ(number<double>(json::parse(R"({"v":7})"), "v"), 7.0);
    // JSON text has no spelling for infinity or NaN, so these values are put into the object
    // directly.
    json nonFinite = json::object();
    nonFinite["v"] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(number<double>(nonFinite, "v"));
    nonFinite["v"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(number<double>(nonFinite, "v"));
}

TEST(CheckedJson, MissingMembersWrongShapesAndFallbacks) {
    const json message = json::parse(R"({"n":5,"s":"x","b":true})");
    EXPECT_FALSE(number<int>(message, "missing"));
    // Looking up a key in an array or a string must give absent, not an exception.
    EXPECT_FALSE(number<int>(json::array({1, 2}), "n"));
    EXPECT_FALSE(number<int>(json("text"), "n"));
    EXPECT_EQ(numberOr<int>(message, "missing", -3), -3);
    // Both bounds are inclusive and nothing is clamped: 5 is absent for 0 to 4 and accepted for 0
    // to 5.
    EXPECT_EQ(numberIn<int>(message, "n", 0, 4), std::nullopt);
    EXPECT_EQ(numberIn<int>(message, "n", 0, 5), 5);
    EXPECT_EQ(text(message, "s"), "x");
    EXPECT_FALSE(text(message, "n"));
    // The fallback also covers a member that exists with the wrong type, here the number 5 read as
    // text.
    EXPECT_EQ(textOr(message, "n", "d"), "d");
    EXPECT_EQ(flag(message, "b"), true);
    EXPECT_FALSE(flag(message, "n"));
    EXPECT_TRUE(flagOr(message, "missing", true));
}

TEST(CheckedJson, ParseBoundedRefusesDeepNestingButNotBracketsInStrings) {
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    EXPECT_TRUE(parseBounded(deep).is_discarded());
    const std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_FALSE(parseBounded(atLimit).is_discarded());
    const std::string overLimit = std::string(kMaxJsonDepth + 1, '{');
    EXPECT_TRUE(parseBounded(overLimit).is_discarded());
    // The escaped quote keeps the string open, so the brace after it is text too. The value is 500
    // brackets, one quote and one brace, 502 characters.
    const json inString = parseBounded(R"({"c":")" + std::string(500, '[') + R"(\"{"})");
    ASSERT_FALSE(inString.is_discarded());
    EXPECT_EQ(inString["c"].get<std::string>().size(), 502u);
    EXPECT_TRUE(parseBounded("{not json").is_discarded());
}
