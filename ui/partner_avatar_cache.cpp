// The decoded partner avatars; see partner_avatar_cache.h.
#include "ui/partner_avatar_cache.h"

#include <sys/stat.h>

#include "app/connection_history.h"

namespace quorvin {

// Runs stat on the avatar file at each call and decodes it again only when its time, size or inode
// differs from the partner's entry. The returned reference points into the map and lasts until
// clear() or a later decode for the same partner.
const PartnerAvatar& PartnerAvatarCache::get(const ConnectionHistory& history, const std::string& partnerId) {
    const std::string path = ConnectionHistory::avatarPath(partnerId);
    if (path.empty()) return none_;
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const int64_t mtime = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : -1;
    const int64_t size = exists ? static_cast<int64_t>(st.st_size) : -1;
    const uint64_t inode = exists ? static_cast<uint64_t>(st.st_ino) : 0;
    auto it = entries_.find(partnerId);
    if (it != entries_.end() && it->second.mtimeNs == mtime && it->second.size == size &&
        it->second.inode == inode) {
        return it->second.avatar;
    }
    Entry e;
    e.mtimeNs = mtime;
    e.size = size;
    e.inode = inode;
    // A missing file or a failed decode is stored too, with an empty image, so it is not tried
    // again until the file changes.
    if (exists) {
        ++decodes_;
        e.avatar.image = loadPartnerAvatar(history, partnerId);
        if (e.avatar.image) {
            bool transparent = false;
            e.avatar.backdrop = ComputeDominantColor(e.avatar.image, &transparent);
            e.avatar.inset = transparent;
        }
    }
    auto& slot = entries_[partnerId];
    slot = std::move(e);
    return slot.avatar;
}

}  // namespace quorvin
