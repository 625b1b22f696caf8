// The build's identity as the programs give it: the version the user reads and the build number
// the update server compares.
#pragma once

namespace quorvin::build {

inline constexpr const char* kVersion = "1.0.8";
inline constexpr int kNumber = 219;

}  // namespace quorvin::build
