// SHA-256 on OpenSSL's EVP interface.
#include "base/sha256.h"

#include <openssl/evp.h>

namespace quorvin {

std::string toLowerHex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative and c
    // >> 4 a negative index. 0xAF gives 'a', then 'f'.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any failure gives an empty string instead of 64 digits.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        return {};
    }
    return toLowerHex(std::string(reinterpret_cast<const char*>(digest), length));
}

}  // namespace quorvin
