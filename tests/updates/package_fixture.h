// Update packages for tests: a key pair made for the test run (no private key lives in the
// repository), an install tree, and signed, unsigned or tampered packages built from it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_dir.h"
#include "updates/update_package.h"

namespace quorvin::test {

struct KeyPair {
    std::string privatePem, publicPem;
};

inline KeyPair makeEd25519KeyPair() {
    KeyPair k;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return k;
    auto toText = [](BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    };
    BIO* priv = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    k.privatePem = toText(priv);
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    k.publicPem = toText(pub);
    EVP_PKEY_free(key);
    return k;
}

// Adds one raw entry to an existing zip (for entries the packaging code would never write).
inline bool addRawEntry(const std::string& zipPath, const std::string& name, const std::string& data,
                        unsigned unixMode = 0100644) {
    int err = 0;
    zip_t* za = zip_open(zipPath.c_str(), 0, &err);
    if (!za) return false;
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    bool ok = idx >= 0 &&
              zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, unixMode << 16) == 0;
    if (idx < 0) zip_source_free(src);
    ok = zip_close(za) == 0 && ok;
    if (!ok) zip_discard(za);
    return ok;
}

inline bool removeEntry(const std::string& zipPath, const std::string& name) {
    int err = 0;
    zip_t* za = zip_open(zipPath.c_str(), 0, &err);
    if (!za) return false;
    const zip_int64_t idx = zip_name_locate(za, name.c_str(), 0);
    const bool ok = idx >= 0 && zip_delete(za, static_cast<zip_uint64_t>(idx)) == 0;
    return zip_close(za) == 0 && ok;
}

// A program tree ("bin/quorvin-viewer" writes its build into $QUORVIN_TEST_MARKER when run) and
// the packages made of it.
class PackageFixture {
public:
    explicit PackageFixture(int build = 230, std::string version = "1.0.9") : build_(build), version_(std::move(version)) {
        key = makeEd25519KeyPair();
        other = makeEd25519KeyPair();
        std::filesystem::create_directories(tree() + "/bin");
        std::filesystem::create_directories(tree() + "/share/quorvin-viewer");
        writeText(tree() + "/bin/quorvin-viewer",
                  "#!/bin/sh\necho \"build " + std::to_string(build) + "\" > \"$QUORVIN_TEST_MARKER\"\n");
        std::filesystem::permissions(tree() + "/bin/quorvin-viewer", std::filesystem::perms(0755));
        writeText(tree() + "/share/quorvin-viewer/notes.txt", "new build's resource\n");
    }

    std::string tree() const { return dir_ / "tree"; }
    const std::string& dir() const { return dir_.path(); }

    std::string manifestText(int build = -1) const {
        std::string error;
        auto m = updates::manifestOfTree(tree(), version_, build < 0 ? build_ : build, error);
        EXPECT_TRUE(m) << error;
        return m ? updates::serializeManifest(*m) : std::string();
    }

    // A package signed with `signer`'s private key (the fixture's own key by default).
    std::string signedPackage(const std::string& name, const KeyPair* signer = nullptr, int build = -1) const {
        const std::string manifest = manifestText(build);
        const auto sig = updates::signEd25519((signer ? *signer : key).privatePem, manifest);
        EXPECT_TRUE(sig);
        const std::string path = dir_ / name;
        std::string error;
        EXPECT_TRUE(updates::writePackage(path, tree(), manifest, sig.value_or(""), error)) << error;
        return path;
    }

    KeyPair key, other;

private:
    int build_;
    std::string version_;
    TempDir dir_;
};

}  // namespace quorvin::test
