// SHA-256 of a byte string as lower-case hexadecimal. The access-password hash and the update
// package check both go through it.
#pragma once

#include <string>

namespace quorvin {

// The 32-byte digest (FIPS 180-4) as 64 lower-case hexadecimal characters.
std::string sha256(const std::string& data);

// Lower-case hexadecimal of arbitrary bytes, two digits per byte.
std::string toLowerHex(const std::string& bytes);

}  // namespace quorvin
