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

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "app/logger.h"
#include "app/paths.h"
#include "app/sha256.h"

namespace quorvin {
namespace {

constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;
constexpr size_t kProtectedPrefixLength = sizeof(kProtectedCredentialPrefix) - 1;

// The stores that hold protected passwords, and the member that holds them. When the key they
// were written under is gone, these values can only ever decode to garbage.
constexpr char kSettingsFileName[] = "settings.json";
constexpr char kSettingsPasswordKey[] = "unattendedPassword";
constexpr char kAddressBookFileName[] = "addressbook.json";
constexpr char kAddressBookPasswordKey[] = "unattendedPw";

std::mutex& identityMutex() {
    static std::mutex m;
    return m;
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
    Logger::log(1, "App", "%s", line);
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
                  forgetPasswordsInFile(dir + "/" + kAddressBookFileName, kAddressBookPasswordKey);
    if (cleared > 0) {
        Logger::log(1, "App", "Cleared %d stored password(s) written under an installation key that is gone", cleared);
        std::fprintf(stderr, "[Credentials] Cleared %d stored password(s) written under a lost key\n", cleared);
    }
}

struct KeyLookup {
    std::string key;     // empty: no usable key
    bool fresh = false;  // created by this call
};

// `forNewPassword`: the caller is about to protect a password the user just entered, which is
// the one moment an unusable key file may be replaced.
KeyLookup obtainKey(bool forNewPassword) {
    std::lock_guard<std::mutex> lock(keyMutex());
    const std::string path = keyPath();
    std::string bytes, why;
    ReadOutcome outcome = readSmallFile(path, kCredentialKeyLength, bytes, why);
    if (outcome == ReadOutcome::Ok && bytes.size() == kCredentialKeyLength) return {bytes, false};

    if (outcome != ReadOutcome::Missing) {
        if (why.empty()) why = "holds " + std::to_string(bytes.size()) + " bytes instead of 32";
        if (!forNewPassword) {
            reportKeyProblem("Installation key %s is unusable (%s); stored passwords read as empty "
                             "and unattended access stays off until a password is entered again",
                             path, why);
            return {};
        }
        const std::string aside = path + ".unusable";
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            reportKeyProblem("Installation key was unusable (%s); kept it as %s and started a new key", why, aside);
        } else {
            reportKeyProblem("Installation key was unusable (%s) and could not be moved aside (%s); replacing it",
                             why, std::strerror(errno));
        }
    }

    ensureDataDir();
    std::string key(kCredentialKeyLength, '\0');
    if (!secureRandomBytes(key.data(), key.size())) {
        reportKeyProblem("No secure random bytes for the installation key %s%s; passwords are not stored", path, "");
        return {};
    }
    if (!paths::writeFileAtomic(path, key, kPrivateFileMode)) {
        reportKeyProblem("Installation key %s could not be written%s; passwords are not stored", path, "");
        return {};
    }
    forgetPasswordsUnderLostKey();
    return {key, true};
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

std::string getOrCreateDeviceId() {
    std::lock_guard<std::mutex> lock(identityMutex());
    ensureDataDir();
    const std::string path = identityPath();
    std::string bytes, why;
    ReadOutcome outcome = readSmallFile(path, kDeviceIdentityLength, bytes, why);
    if (outcome == ReadOutcome::Ok && bytes.size() == kDeviceIdentityLength) return bytes;

    std::string raw(kDeviceIdentityLength / 2, '\0');
    if (!secureRandomBytes(raw.data(), raw.size())) {
        Logger::log(1, "App", "No secure random bytes for a new installation identity");
        return {};
    }
    std::string id = toLowerHex(raw);
    const bool written = paths::writeFileAtomic(path, id, kPrivateFileMode);
    if (outcome == ReadOutcome::Missing) {
        Logger::log(1, "App", "Created installation identity %s%s", deviceIdFingerprint(id).c_str(),
                    written ? "" : " (could not be saved; it changes at the next start)");
    } else {
        if (why.empty()) why = "holds " + std::to_string(bytes.size()) + " bytes instead of 64";
        Logger::log(1, "App", "Installation identity file unusable (%s); new identity %s%s", why.c_str(),
                    deviceIdFingerprint(id).c_str(), written ? "" : " (could not be saved)");
    }
    return id;
}

std::string deviceIdFingerprint(const std::string& deviceId) { return sha256(deviceId).substr(0, 8); }

std::string _getOrCreateFileKey() { return obtainKey(false).key; }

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

std::string encryptCredential(const std::string& plain) {
    if (plain.empty()) return {};
    KeyLookup lookup = obtainKey(true);
    if (lookup.key.empty()) return {};
    std::string mixed(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        mixed[i] = static_cast<char>(plain[i] ^ lookup.key[i % kCredentialKeyLength]);
    }
    return kProtectedCredentialPrefix + toLowerHex(mixed);
}

std::string decryptCredential(const std::string& stored) {
    if (stored.empty()) return {};
    if (!isProtectedCredential(stored)) return stored;
    KeyLookup lookup = obtainKey(false);
    if (lookup.key.empty()) return {};
    if (lookup.fresh) {
        Logger::log(1, "App", "A stored password predates the installation key and reads as empty");
        return {};
    }
    std::string plain;
    plain.reserve((stored.size() - kProtectedPrefixLength) / 2);
    for (size_t pos = kProtectedPrefixLength; pos + 1 < stored.size(); pos += 2) {
        // strtol on the pair, as the format was first read: a pair without a leading hex digit
        // gives 0, and the value is cut to one byte.
        const char pair[3] = {stored[pos], stored[pos + 1], '\0'};
        long value = std::strtol(pair, nullptr, 16);
        unsigned char byte = static_cast<unsigned char>(value);
        plain.push_back(static_cast<char>(byte ^ static_cast<unsigned char>(lookup.key[plain.size() % kCredentialKeyLength])));
    }
    return plain;
}

std::string accessPasswordHash(const std::string& password) {
    if (password.empty()) return {};
    return sha256(std::string(kAccessPasswordHashPrefix) + password);
}

}  // namespace quorvin
