// Decoded partner avatars for the history pages, kept by partner code and the avatar file's
// modification time: a page repaints on every pointer move, and reading and decoding each
// shown avatar again every time would cost more than the whole rest of the painting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ui/image.h"
#include "ui/theme.h"

class ConnectionHistory;

namespace quorvin {

struct PartnerAvatar {
    Image image;  // empty: no stored avatar, or not a picture
    Theme::Color backdrop = Theme::ColorAvatarFallback;
    bool inset = false;
};

// Main thread only.
class PartnerAvatarCache {
public:
    // The partner's avatar as stored now. A code that cannot name an avatar file (only 1 to 16
    // digits can) reads no file and gives none.
    const PartnerAvatar& get(const ConnectionHistory& history, const std::string& partnerId);
    // Decodes done so far (tests and the benchmark see that repaints reuse them).
    uint64_t decodes() const { return decodes_; }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        int64_t mtimeNs = -1;  // -1: no file
        int64_t size = -1;
        uint64_t inode = 0;  // an atomic replace is a new file
        PartnerAvatar avatar;
    };
    std::map<std::string, Entry> entries_;
    uint64_t decodes_ = 0;
    PartnerAvatar none_;
};

}  // namespace quorvin
