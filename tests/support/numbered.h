// Test labels made of a prefix and a number: "u12", "req_3".
#pragma once

#include <string>
#include <string_view>

namespace quorvin::test {

// Built by appending. The shorter `"u" + std::to_string(i)` inserts the prefix in front of the
// temporary, which GCC 12's optimiser misreads as an overlapping copy (-Wrestrict) in an
// optimised build.
inline std::string numbered(std::string_view prefix, long long n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

}  // namespace quorvin::test
