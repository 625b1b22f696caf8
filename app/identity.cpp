// Installation identity, installation key and password protection. Both secrets live in the
// private data folder and are written 0600 through an atomic replace, so a crash never leaves a
// half-written key behind.
#include "app/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "app/app_settings.h"
#include "app/storage_notices.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/sha256.h"

namespace quorvin {
namespace {

constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;
constexpr size_t kProtectedPrefixLength = sizeof(kProtectedCredentialPrefix) - 1;
// The migration of the older data folder carries these files and recognises protected values.
static_assert(std::string_view(kDeviceIdentityFileName) == paths::kIdentityFileName);
static_assert(std::string_view(kCredentialKeyFileName) == paths::kKeyFileName);
static_assert(std::string_view(kProtectedCredentialPrefix) == paths::kProtectedValuePrefix);

// The stores that hold protected passwords, and the member that holds them. When the key they
// were written under is gone, these values can only ever decode to garbage.
constexpr char kSettingsFileName[] = "settings.json";
// The previous good settings file, which holds the password in the same protected form.
constexpr char kSettingsBackupFileName[] = "settings.json.bak";
constexpr char kSettingsPasswordKey[] = "unattendedPassword";
constexpr char kAddressBookFileName[] = "addressbook.json";
constexpr char kAddressBookPasswordKey[] = "unattendedPw";

std::mutex& identityMutex() {
    static std::mutex m;
    return m;
}

// An identity made in this run that could not be written, with the path it belongs to. Every
// later caller gets it, so the host, the window and the server all see one device for the
// whole run; guarded by the identity mutex.
struct UnsavedIdentity {
    std::string path;
    std::string id;
};

UnsavedIdentity& unsavedIdentity() {
    static UnsavedIdentity u;
    return u;
}

std::mutex& keyMutex() {
    static std::mutex m;
    return m;
}

std::string dataDir() { return paths::getUserDataDir(); }
std::string identityPath() { return dataDir() + "/" + kDeviceIdentityFileName; }
std::string keyPath() { return dataDir() + "/" + kCredentialKeyFileName; }

void ensureDataDir() { paths::makeDirs(dataDir(), kPrivateDirMode, /*tighten=*/true); }

enum class ReadOutcome { Ok, Missing, Failed };

// Reads at most `limit` + 1 bytes, enough to tell "exactly `limit`" from "longer", without
// pulling an arbitrarily large file into memory.
ReadOutcome readSmallFile(const std::string& path, size_t limit, std::string& out, std::string& why) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        why = std::strerror(errno);
        return ReadOutcome::Failed;
    }
    std::string buffer(limit + 1, '\0');
    size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer.resize(got);
    out = std::move(buffer);
    return ReadOutcome::Ok;
}

// Says once per process on the standard error stream (the file log may not be running yet when
// the settings are first read) and every time in the log.
void reportKeyProblem(const char* format, const std::string& a, const std::string& b) {
    static std::atomic<bool> printed{false};
    if (!printed.exchange(true)) {
        std::fprintf(stderr, "[Credentials] ");
        std::fprintf(stderr, format, a.c_str(), b.c_str());
        std::fprintf(stderr, "\n");
    }
    char line[1024];
    std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
    Logger::log(LogLevel::Basic, "App", "%s", line);
}

// Clears, in one store, every protected password: it was written under a key that no longer
// exists, so it can only decode to unrelated bytes that would then be hashed and sent as a
// password. Returns how many values were cleared.
int clearProtectedValues(nlohmann::json& value, const char* member) {
    auto clearOne = [member](nlohmann::json& object) {
        if (!object.is_object()) return 0;
        auto it = object.find(member);
        if (it == object.end() || !it->is_string() || !isProtectedCredential(it->get<std::string>())) return 0;
        *it = "";
        return 1;
    };
    if (value.is_object()) return clearOne(value);
    int cleared = 0;
    if (value.is_array()) {
        for (auto& element : value) cleared += clearOne(element);
    }
    return cleared;
}

int forgetPasswordsInFile(const std::string& path, const char* member) {
    std::string text;
    if (!paths::readFile(path, text)) return 0;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return 0;
    int cleared = clearProtectedValues(doc, member);
    if (cleared == 0) return 0;
    std::string out;
    try {
        out = doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    out.push_back('\n');
    return paths::writeFileAtomic(path, out, kPrivateFileMode) ? cleared : 0;
}

// Called with the key mutex held, right after a new key replaced a missing or unusable one.
void forgetPasswordsUnderLostKey() {
    const std::string dir = dataDir();
    int cleared = forgetPasswordsInFile(dir + "/" + kSettingsFileName, kSettingsPasswordKey) +
                  forgetPasswordsInFile(dir + "/" + kSettingsBackupFileName, kSettingsPasswordKey) +
                  forgetPasswordsInFile(dir + "/" + kAddressBookFileName, kAddressBookPasswordKey);
    forgetRunSettingsPasswords();
    if (cleared > 0) {
        Logger::log(LogLevel::Basic, "App", "Cleared %d stored password(s) written under an installation key that is gone", cleared);
        std::fprintf(stderr, "[Credentials] Cleared %d stored password(s) written under a lost key\n", cleared);
    }
}

// Reads the key file, called with the key mutex held. A missing key may still be in the older
// data folder: that is migrated first, so a copied installation never starts a new key (and
// loses its passwords) just because this ran before the migration did.
ReadOutcome readKeyFile(std::string& bytes, std::string& why) {
    ReadOutcome outcome = readSmallFile(keyPath(), kCredentialKeyLength, bytes, why);
    if (outcome != ReadOutcome::Missing) return outcome;
    paths::migrateOldDataDir();
    return readSmallFile(keyPath(), kCredentialKeyLength, bytes, why);
}

std::string unusableReason(const std::string& bytes, std::string why) {
    if (why.empty()) why = "holds " + std::to_string(bytes.size()) + " bytes instead of 32";
    return why;
}

// The usable key, or "" when there is none. `forNewPassword`: the caller is about to protect a
// password the user just entered, which is the one moment an unusable key file may be replaced.
std::string obtainKey(bool forNewPassword) {
    std::lock_guard<std::mutex> lock(keyMutex());
    const std::string path = keyPath();
    std::string bytes, why;
    ReadOutcome outcome = readKeyFile(bytes, why);
    if (outcome == ReadOutcome::Ok && bytes.size() == kCredentialKeyLength) return bytes;

    const bool replacing = outcome != ReadOutcome::Missing;
    if (replacing) {
        why = unusableReason(bytes, why);
        if (!forNewPassword) {
            reportKeyProblem("Installation key %s is unusable (%s); stored passwords read as empty "
                             "and unattended access stays off until a password is entered again",
                             path, why);
            return {};
        }
    }

    ensureDataDir();
    std::string key(kCredentialKeyLength, '\0');
    if (!secureRandomBytes(key.data(), key.size())) {
        reportKeyProblem("No secure random bytes for the installation key %s%s; passwords are not stored", path, "");
        return {};
    }
    const std::string aside = path + ".unusable";
    bool movedAside = false;
    if (replacing) {
        movedAside = ::rename(path.c_str(), aside.c_str()) == 0;
        if (!movedAside) {
            reportKeyProblem("Installation key was unusable (%s) and could not be moved aside (%s); replacing it",
                             why, std::strerror(errno));
        }
    }
    if (!paths::writeFileAtomic(path, key, kPrivateFileMode)) {
        // The old file goes back where it was: the values under it can still be recovered by
        // mending it, and nothing was cleared.
        if (movedAside) ::rename(aside.c_str(), path.c_str());
        reportKeyProblem("Installation key %s could not be written%s; passwords are not stored", path, "");
        return {};
    }
    if (movedAside) {
        reportKeyProblem("Installation key was unusable (%s); kept it as %s and started a new key", why, aside);
    }
    forgetPasswordsUnderLostKey();
    return key;
}

// The stored form under `key`, read back. strtol on each pair, as the format was first read: a
// pair without a leading hex digit gives 0, and the value is cut to one byte.
std::string unprotect(const std::string& stored, const std::string& key) {
    std::string plain;
    plain.reserve((stored.size() - kProtectedPrefixLength) / 2);
    for (size_t pos = kProtectedPrefixLength; pos + 1 < stored.size(); pos += 2) {
        const char pair[3] = {stored[pos], stored[pos + 1], '\0'};
        long value = std::strtol(pair, nullptr, 16);
        unsigned char byte = static_cast<unsigned char>(value);
        plain.push_back(static_cast<char>(byte ^ static_cast<unsigned char>(key[plain.size() % kCredentialKeyLength])));
    }
    return plain;
}

}  // namespace

bool secureRandomBytes(void* out, size_t length) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == length) return true;
    return RAND_bytes(p, static_cast<int>(length)) == 1;
}

namespace {

// Called with the identity mutex held. `unsavedNow`: this call made an identity it could not
// write.
std::string readOrCreateDeviceId(bool& unsavedNow) {
    ensureDataDir();
    const std::string path = identityPath();
    UnsavedIdentity& unsaved = unsavedIdentity();
    if (!unsaved.id.empty() && unsaved.path == path) return unsaved.id;
    std::string bytes, why;
    ReadOutcome outcome = readSmallFile(path, kDeviceIdentityLength, bytes, why);
    if (outcome == ReadOutcome::Missing) {
        // An older installation's identity is its device code: carried over, never replaced.
        paths::migrateOldDataDir();
        outcome = readSmallFile(path, kDeviceIdentityLength, bytes, why);
    }
    if (outcome == ReadOutcome::Ok && bytes.size() == kDeviceIdentityLength) return bytes;

    std::string raw(kDeviceIdentityLength / 2, '\0');
    if (!secureRandomBytes(raw.data(), raw.size())) {
        Logger::log(LogLevel::Basic, "App", "No secure random bytes for a new installation identity");
        return {};
    }
    std::string id = toLowerHex(raw);
    const bool written = paths::writeFileAtomic(path, id, kPrivateFileMode);
    if (outcome == ReadOutcome::Missing) {
        Logger::log(LogLevel::Basic, "App", "Created installation identity %s%s", deviceIdFingerprint(id).c_str(),
                    written ? "" : " (could not be saved; it changes at the next start)");
    } else {
        if (why.empty()) why = "holds " + std::to_string(bytes.size()) + " bytes instead of 64";
        Logger::log(LogLevel::Basic, "App", "Installation identity file unusable (%s); new identity %s%s", why.c_str(),
                    deviceIdFingerprint(id).c_str(), written ? "" : " (could not be saved)");
    }
    if (!written) {
        unsaved = {path, id};
        unsavedNow = true;
    }
    return id;
}

}  // namespace

std::string getOrCreateDeviceId() {
    bool unsavedNow = false;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(identityMutex());
        id = readOrCreateDeviceId(unsavedNow);
    }
    // Outside the lock: the notice's listener may do anything, even ask for the identity.
    if (unsavedNow) raiseStorageNotice(kIdentityNotSaved);
    return id;
}

std::string deviceIdFingerprint(const std::string& deviceId) { return sha256(deviceId).substr(0, 8); }

std::string _getOrCreateFileKey() { return obtainKey(false); }

bool credentialKeyUnusable() {
    std::lock_guard<std::mutex> lock(keyMutex());
    std::string bytes, why;
    ReadOutcome outcome = readSmallFile(keyPath(), kCredentialKeyLength, bytes, why);
    return outcome == ReadOutcome::Failed || (outcome == ReadOutcome::Ok && bytes.size() != kCredentialKeyLength);
}

bool isProtectedCredential(const std::string& stored) {
    return stored.size() > kProtectedPrefixLength &&
           stored.compare(0, kProtectedPrefixLength, kProtectedCredentialPrefix) == 0;
}

CredentialReader::CredentialReader() {
    std::lock_guard<std::mutex> lock(keyMutex());
    std::string bytes;
    ReadOutcome outcome = readKeyFile(bytes, why_);
    if (outcome == ReadOutcome::Ok && bytes.size() == kCredentialKeyLength) {
        state_ = KeyState::Usable;
        key_ = std::move(bytes);
    } else if (outcome == ReadOutcome::Missing) {
        state_ = KeyState::Missing;
    } else {
        state_ = KeyState::Unusable;
        why_ = unusableReason(bytes, why_);
    }
}

std::string CredentialReader::decrypt(const std::string& stored) {
    if (stored.empty()) return {};
    if (!isProtectedCredential(stored)) return stored;
    switch (state_) {
        case KeyState::Usable:
            return unprotect(stored, key_);
        case KeyState::Unusable:
            if (!handledLoss_) {
                handledLoss_ = true;
                reportKeyProblem("Installation key %s is unusable (%s); stored passwords read as empty "
                                 "and unattended access stays off until a password is entered again",
                                 keyPath(), why_);
            }
            return {};
        case KeyState::Missing:
            if (!handledLoss_) {
                handledLoss_ = true;
                Logger::log(LogLevel::Basic, "App", "Stored passwords predate the installation key and read as empty");
                // Starting the key now clears those values on disk, so they are not met again.
                obtainKey(false);
            }
            return {};
    }
    return {};
}

CredentialWriter::CredentialWriter(bool anyPassword) {
    if (anyPassword) {
        key_ = obtainKey(true);
        ok_ = !key_.empty();
    } else {
        keepStored_ = credentialKeyUnusable();
    }
}

std::string CredentialWriter::encrypt(const std::string& plain) const {
    if (plain.empty() || key_.empty()) return {};
    std::string mixed(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        mixed[i] = static_cast<char>(plain[i] ^ key_[i % kCredentialKeyLength]);
    }
    return kProtectedCredentialPrefix + toLowerHex(mixed);
}

std::string encryptCredential(const std::string& plain) {
    if (plain.empty()) return {};
    return CredentialWriter(true).encrypt(plain);
}

std::string decryptCredential(const std::string& stored) {
    if (stored.empty() || !isProtectedCredential(stored)) return stored;
    return CredentialReader().decrypt(stored);
}

std::string accessPasswordHash(const std::string& password) {
    if (password.empty()) return {};
    return sha256(std::string(kAccessPasswordHashPrefix) + password);
}

}  // namespace quorvin
