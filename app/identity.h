// The installation's two secrets in the data folder: the identity the server knows this device
// by, and the key that protects the passwords kept in the settings file and the address book.
// Also the form in which access passwords travel: never plain, always prefixed and hashed.
#pragma once

#include <cstddef>
#include <string>

namespace quorvin {

// Prefix of every access-password hash. Host and viewer must agree on it byte for byte, or no
// unattended password ever matches; it is part of the wire contract with the server.
inline constexpr char kAccessPasswordHashPrefix[] = "lantern:";
static_assert(sizeof(kAccessPasswordHashPrefix) == 9, "the prefix is eight ASCII characters");

// Marker in front of a protected password in the settings file and the address book.
inline constexpr char kProtectedCredentialPrefix[] = "ENC:";

inline constexpr char kDeviceIdentityFileName[] = "device_identity.bin";
inline constexpr char kCredentialKeyFileName[] = "credential.key";
inline constexpr size_t kDeviceIdentityLength = 64;
inline constexpr size_t kCredentialKeyLength = 32;

// All functions below are thread-safe. Creating the identity and creating the key are each
// serialised by their own process-wide mutex, so concurrent first uses agree on one value.

// The 64-character installation identity, created (32 random bytes as lower-case hex) when the
// file is missing or does not hold exactly 64 bytes. One that cannot be written is created once
// per process, kept in memory for every later caller, and raises kIdentityNotSaved. It is a
// credential: log only its fingerprint.
std::string getOrCreateDeviceId();
// The first eight hex digits of the identity's SHA-256: enough to tell installations apart in a
// log without giving the identity away.
std::string deviceIdFingerprint(const std::string& deviceId);

// The 32-byte installation key. A missing key file is created. A key file that exists but cannot
// be read or does not hold exactly 32 bytes is kept as it is and the result is empty: replacing
// it would silently turn every stored password into garbage.
std::string _getOrCreateFileKey();
// True while the key file exists but cannot be used (stored passwords then read as empty).
bool credentialKeyUnusable();

// Before a missing identity or key is created, the older data folder is migrated: a copy of an
// older installation keeps its device code and can still read its passwords, whichever of its
// parts happens to run first.

// The key as one reading of a store sees it. Construct it before the store's file is read and
// decrypt every value of that file through it: when the key is missing at that moment, every
// protected value of the file was written under a key that is gone and reads as "", not only
// the one whose reading starts the new key. Not thread-safe; one per load.
class CredentialReader {
public:
    CredentialReader();
    // The plain form. Values of at most four characters or without the exact "ENC:" prefix are
    // plain text and come back unchanged. A protected value reads as "" when the key file is
    // unusable or was missing (the value was written under a lost key; the first such value
    // starts a new key and clears those values in the stores).
    std::string decrypt(const std::string& stored);

private:
    enum class KeyState { Usable, Missing, Unusable };
    KeyState state_ = KeyState::Missing;
    std::string key_;
    std::string why_;           // what is wrong with an unusable key file
    bool handledLoss_ = false;  // the lost key has been reported and replaced
};

// The key as one save of a store uses it: every value of the file is written under the same key.
class CredentialWriter {
public:
    // `anyPassword`: some value the save writes is non-empty. Only then may a missing key be
    // created or an unusable one replaced (which clears the values only the old key could read).
    explicit CredentialWriter(bool anyPassword);
    // False when a password cannot be protected (no key can be kept on disk). The save must then
    // write nothing: storing "" would silently drop the password the user just entered.
    bool ok() const { return ok_; }
    // True while the key file is unusable and stays in place. The store then writes, in place of
    // each empty value, the protected value its file holds for it now: those values only read as
    // empty, and putting the old key back recovers them.
    bool keepsStoredValues() const { return keepStored_; }
    // "ENC:" + lower-case hex of the password XOR the key; "" for "" and when !ok().
    std::string encrypt(const std::string& plain) const;

private:
    std::string key_;
    bool ok_ = true;
    bool keepStored_ = false;
};

// One value through its own CredentialWriter: "" for "". When the key file is unusable, storing
// a new (non-empty) password moves the old file aside as "credential.key.unusable" and starts a
// new key. Returns "" when no key can be kept on disk: a value protected under a key that is gone
// would read back as garbage.
std::string encryptCredential(const std::string& plain);
// One value through its own CredentialReader. Stores decrypt all their values through one
// reader instead.
std::string decryptCredential(const std::string& stored);
// True when `stored` is in protected form ("ENC:" and at least one more character).
bool isProtectedCredential(const std::string& stored);

// SHA-256 (lower-case hex) of the prefix followed by the password; "" for an empty password,
// which means "no password". Never log the result.
std::string accessPasswordHash(const std::string& password);

// Fills `out` from the system's secure random source. False when it fails.
bool secureRandomBytes(void* out, size_t length);

}  // namespace quorvin
