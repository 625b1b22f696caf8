/*
 * Makes, unpacks and checks signed update packages: a zip with a manifest, a signature over the
 * manifest and a folder of files. The publishing side goes from manifestOfTree through
 * serializeManifest and signEd25519 to writePackage. The installing side runs extractArchive into
 * a fresh folder and then verifyStagedPackage, which checks the signature first and trusts the
 * file hashes in the manifest only after that. The signature covers the exact bytes of the
 * manifest text, so that text must travel unchanged between these steps. Failures come back as an
 * empty result or false, in the larger steps with a sentence in the error argument.
 */
#include "updates/update_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/checked_json.h"
#include "base/sha256.h"

namespace quorvin::updates {
namespace {

// Bounds on what one archive may expand to, so a crafted package cannot fill the disk.
constexpr uint64_t kMaxExpandedBytes = 4ull << 30;
// Folder entries count as well as files.
constexpr int64_t kMaxEntries = 100'000;

// Capital digits are refused because verifyHash compares text with the lower-case output of
// sha256OfFile, and a hash in capitals could not match there.
bool isLowerHex(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes both cases, unlike isLowerHex. For 4a the digits are 4 and 10, and 4 shifted by four bits
// plus 10 gives the byte 74. Empty text gives an empty string, not a failure, so callers must
// check the length.
std::optional<std::string> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

// These deleters let unique_ptr release the OpenSSL objects on the early returns of the functions
// below.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Creates every missing folder of `rel` below `root` with mode 0700. Only folders this
// extraction made can be met on the way (the root is fresh and no link is ever created).
bool makeParents(const std::string& root, const std::string& rel) {
    // For a/b/c.txt this makes a and then a/b. The part after the last slash is not created, which
    // is why extractArchive passes folder names with a slash at the end.
    size_t at = 0;
    while ((at = rel.find('/', at)) != std::string::npos) {
        const std::string dir = root + "/" + rel.substr(0, at);
        // An existing name is fine, as entries share their parents. The lstat after it makes sure
        // that the name is a folder and not a file from an earlier entry; being lstat, it does not
        // take a link for its target.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        ++at;
    }
    return true;
}

// Collects the regular files below root as paths relative to it, in the order readdir gives, which
// is not sorted. The foreign flag is set but not cleared here, so the caller must start it at
// false, and one hit anywhere in the recursion remains visible at the end. A folder that cannot be
// opened sets it too, so a partial listing does not pass for a full one.
void listTree(const std::string& root, const std::string& rel, std::vector<std::string>& files, bool& foreign) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        foreign = true;
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::lstat((root + "/" + childRel).c_str(), &st) != 0) {
            foreign = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            listTree(root, childRel, files, foreign);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(childRel);
        } else {
            foreign = true;  // links, devices, sockets: never part of an install tree
        }
    }
    ::closedir(d);
}

}  // namespace

// Without slashes, and with the two dot names refused, the text remains a single plain name if it
// is used as part of a path.
bool isSafeVersionText(const std::string& version) {
    if (version.empty() || version.size() > 32 || version == "." || version == "..") return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Each part between slashes must be a real name: a//b, a/ and ../a are refused, while a..b passes.
// A folder name from a zip must lose its final slash before it comes here, or its empty last part
// makes it fail.
bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            // char may be signed, and the bytes of UTF-8 names would then be negative and count as
            // control characters; the cast keeps such names allowed.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Sorting by path makes the digest independent of the order of entries in the manifest. It covers
// hashes and paths; version, build number and the executable flags do not enter into it.
std::string treeDigest(const Manifest& manifest) {
    std::vector<const ManifestEntry*> entries;
    for (const auto& f : manifest.files) entries.push_back(&f);
    // Sorts pointers, so the manifest itself keeps its order.
    std::sort(entries.begin(), entries.end(), [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; });
    std::string lines;
    for (const ManifestEntry* f : entries) lines += f->sha256 + "  " + f->path + "\n";
    return sha256(lines);
}

std::optional<Manifest> parseManifest(const std::string& text, std::string& error) {
    const nlohmann::json j = checked::parseBounded(text);
    if (j.is_discarded() || !j.is_object()) {
        error = "manifest is not a JSON object";
        return std::nullopt;
    }
    Manifest m;
    const auto version = checked::text(j, "version");
    // The build number starts at 1, the same lower limit manifestOfTree sets, and it must fit the
    // 32-bit field that verifyStagedPackage compares.
    const auto build = checked::numberIn<int32_t>(j, "buildNumber", 1, INT32_MAX);
    if (!version || !isSafeVersionText(*version) || !build) {
        error = "manifest has no valid version or build number";
        return std::nullopt;
    }
    m.version = *version;
    m.buildNumber = *build;
    const auto files = j.find("files");
    if (files == j.end() || !files->is_array() || files->empty()) {
        error = "manifest lists no files";
        return std::nullopt;
    }
    std::set<std::string> seen;
    for (const auto& f : *files) {
        if (!f.is_object()) {
            error = "manifest entry is not an object";
            return std::nullopt;
        }
        ManifestEntry e;
        // A missing path or hash becomes empty text, which the two checks below refuse, so absence
        // needs no case of its own.
        e.path = checked::textOr(f, "path", "");
        e.sha256 = checked::textOr(f, "sha256", "");
        e.executable = checked::flagOr(f, "executable", false);
        if (!isSafeRelativePath(e.path) || !isLowerHex(e.sha256, 64)) {
            error = "manifest entry has an unsafe path or a bad hash";
            return std::nullopt;
        }
        // Unique paths matter later: verifyStagedPackage compares the number of files on disk with
        // the number of distinct paths.
        if (!seen.insert(e.path).second) {
            error = "manifest names a file twice: " + e.path;
            return std::nullopt;
        }
        m.files.push_back(std::move(e));
    }
    return m;
}

// The library writes object keys in sorted order, so the same manifest gives the same bytes. Sign
// and pack this very text: after signing, even a changed space makes the signature fail.
std::string serializeManifest(const Manifest& manifest) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : manifest.files) {
        files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"executable", f.executable}});
    }
    const nlohmann::json j = {{"version", manifest.version}, {"buildNumber", manifest.buildNumber}, {"files", files}};
    return j.dump(2) + "\n";
}

std::optional<std::string> sha256OfFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // Reads in blocks of 64 KiB, so the size of the file does not matter for memory.
    std::vector<unsigned char> block(65536);
    while (ok) {
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n > 0) ok = EVP_DigestUpdate(ctx.get(), block.data(), n) == 1;
        // A short block means the end of the file or a read error. Without the ferror test a file
        // that broke off halfway would get a valid-looking hash of its first part. An empty file
        // ends here at once and gets the hash of no bytes.
        if (n < block.size()) {
            ok = ok && !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    return toLowerHex(std::string(reinterpret_cast<const char*>(digest), len));
}

// An empty expectation is a failure, not a check left out. A file that cannot be read fails as
// well, and expectedHex must be in lower case.
bool verifyHash(const std::string& path, const std::string& expectedHex) {
    if (expectedHex.empty()) return false;
    const auto actual = sha256OfFile(path);
    return actual && *actual == expectedHex;
}

bool verifyEd25519(const std::string& publicKeyPem, const std::string& message, const std::string& signatureHex) {
    const auto signature = fromHex(signatureHex);
    // An Ed25519 signature has 64 bytes, so the text must be 128 hexadecimal digits with nothing
    // around them, not even a line feed.
    if (!signature || signature->size() != 64) return false;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // The PEM text could hold a key of another kind; this pins the algorithm, so the key cannot
    // choose a different one.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
    // separate digest for it. For the same reason the message is handed over in one call and not
    // in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // 1 means a good signature; 0 and negative values are a mismatch or an error, so a plain truth
    // test would accept some failures.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> signEd25519(const std::string& privateKeyPem, const std::string& message) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    unsigned char sig[64];
    // Goes in as the room in the buffer and comes back as the length of the signature.
    size_t len = sizeof sig;
    if (EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return std::nullopt;
    return toLowerHex(std::string(reinterpret_cast<const char*>(sig), len));
}

// The target folder must exist and should be empty: parents are made below it, not the folder
// itself. After a failure the files written so far remain there, so the caller must not use the
// folder and has to remove it. Success says that the entries are well formed and unpacked; who
// made them is settled in verifyStagedPackage.
bool extractArchive(const std::string& zipPath, const std::string& intoDir, std::string& error) {
    int zerr = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr);
    if (!za) {
        error = "package is not a zip archive";
        return false;
    }
    // Closes the archive on each return from here on, without writing anything back to it.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count <= 0 || count > kMaxEntries) {
        error = "package holds no entries or too many";
        return false;
    }
    uint64_t expanded = 0;
    std::vector<char> buf(65536);
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw flag gives the name bytes as stored, without conversion.
        const char* rawName = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!rawName) {
            error = "package entry without a name";
            return false;
        }
        std::string name = rawName;
        const bool isDir = !name.empty() && name.back() == '/';
        if (isDir) name.pop_back();
        if (!isSafeRelativePath(name)) {
            error = "package entry with an unsafe path: " + std::string(rawName);
            return false;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        bool executable = false;
        if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // Unix archivers keep the file mode in the upper 16 bits. 0x81ED0000 shifted gives
            // 0x81ED, octal 100755: a regular file whose owner may execute it.
            const mode_t mode = static_cast<mode_t>(attr >> 16);
            const mode_t type = mode & S_IFMT;
            // Links and devices end the extraction. A type of 0 means the archive names none, and
            // then the final slash alone tells a folder from a file.
            if (type != 0 && type != S_IFREG && type != S_IFDIR) {
                error = "package entry that is not a file or folder: " + name;
                return false;
            }
            if ((type == S_IFDIR) != isDir && type != 0) {
                error = "package entry of mixed kind: " + name;
                return false;
            }
            executable = (mode & 0100) != 0;
        }
        if (!makeParents(intoDir, name + (isDir ? "/" : ""))) {
            error = "cannot create folders for " + name;
            return false;
        }
        if (isDir) continue;
        const std::string target = intoDir + "/" + name;
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The
        // files stay private to the owner until verifyStagedPackage has matched the hashes and
        // sets the final modes.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              executable ? 0700 : 0600);
        if (fd < 0) {
            error = "cannot create " + name + (errno == EEXIST ? " (named twice)" : "");
            return false;
        }
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        bool ok = zf != nullptr;
        while (ok) {
            const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            // A negative count is a read or unpacking error, 0 the regular end of the entry; both
            // leave the loop, but the error also fails the extraction.
            if (n < 0) ok = false;
            if (n <= 0) break;
            // Counts the bytes really unpacked, over the whole archive, and not the sizes that the
            // archive claims. The test comes before the write, so the block that crosses the bound
            // does not reach the disk.
            expanded += static_cast<uint64_t>(n);
            if (expanded > kMaxExpandedBytes) {
                ok = false;
                break;
            }
            // write may take less than it is offered. If it takes 40000 of 65536 bytes, the next
            // turn starts at 40000 with 25536 left.
            for (zip_int64_t done = 0; ok && done < n;) {
                const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
                if (w <= 0) ok = false;
                else done += w;
            }
        }
        if (zf) zip_fclose(zf);
        // Some file systems report a failed write only on close, so its result counts towards
        // success.
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            error = expanded > kMaxExpandedBytes ? "package expands beyond its bound" : "cannot extract " + name;
            return false;
        }
    }
    return true;
}

// The checks build on each other: signature, manifest, build number, then the files. Modes change
// after the last hash has matched. On success the manifest comes back for the caller; on failure
// the error names the reason and the stage stays as it is.
std::optional<Manifest> verifyStagedPackage(const std::string& stageDir, const std::string& publicKeyPem,
                                            int32_t currentBuild, std::string& error) {
    std::string manifestText, signature;
    // Stops soon after 16 MiB and reports failure, so an oversized file is treated like a missing
    // one and does not fill the memory.
    auto slurp = [](const std::string& path, std::string& out) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0) {
            out.append(b, n);
            if (out.size() > (16u << 20)) break;
        }
        std::fclose(f);
        return out.size() <= (16u << 20);
    };
    if (!slurp(stageDir + "/" + kManifestName, manifestText) || !slurp(stageDir + "/" + kSignatureName, signature)) {
        error = "Update signature check failed: the package is not signed";
        return std::nullopt;
    }
    // writePackage ends the signature with a line feed. Left in place, it would make 129
    // characters out of 128, and fromHex refuses an odd length.
    while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r' || signature.back() == ' '))
        signature.pop_back();
    if (publicKeyPem.empty()) {
        error = "Update signature check failed: no trusted update key is installed";
        return std::nullopt;
    }
    // Runs on the raw text before it is parsed, so the JSON reader and all later steps see only a
    // manifest that the key holder signed.
    if (!verifyEd25519(publicKeyPem, manifestText, signature)) {
        error = "Update signature check failed: the package is not signed by the program's update key";
        return std::nullopt;
    }
    std::string why;
    auto manifest = parseManifest(manifestText, why);
    if (!manifest) {
        error = "Update signature check failed: " + why;
        return std::nullopt;
    }
    // A valid signature does not make an old package welcome: with build 219 running, 219 and 218
    // are refused and 220 passes.
    if (manifest->buildNumber <= currentBuild) {
        error = "Update refused: the package carries build " + std::to_string(manifest->buildNumber) +
                ", not newer than this build " + std::to_string(currentBuild);
        return std::nullopt;
    }
    // The stage holds the two manifest files and the tree, nothing else.
    std::vector<std::string> top;
    bool foreign = false;
    {
        // Looks at the top level alone, as listTree covers the inside of the tree. A stage that
        // cannot be opened counts as foreign, so a failed listing does not look like an empty one.
        DIR* d = ::opendir(stageDir.c_str());
        if (!d) foreign = true;
        while (d) {
            dirent* e = ::readdir(d);
            if (!e) break;
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != kManifestName && n != kSignatureName && n != kTreeFolder) foreign = true;
        }
        if (d) ::closedir(d);
    }
    std::vector<std::string> files;
    const std::string tree = stageDir + "/" + kTreeFolder;
    listTree(tree, "", files, foreign);
    if (foreign) {
        error = "Update signature check failed: the package holds entries its manifest does not cover";
        return std::nullopt;
    }
    // The map points into the manifest's file list, which must not change while the map is in use.
    std::map<std::string, const ManifestEntry*> wanted;
    for (const auto& f : manifest->files) wanted[f.path] = &f;
    // Paths are distinct on both sides, so equal counts together with a match for each found file
    // prove that the sets are the same. This also catches a file that the manifest lists but the
    // package lacks.
    if (files.size() != wanted.size()) {
        error = "Update signature check failed: the package's files differ from its manifest";
        return std::nullopt;
    }
    for (const auto& rel : files) {
        const auto it = wanted.find(rel);
        if (it == wanted.end() || !verifyHash(tree + "/" + rel, it->second->sha256)) {
            error = "Update signature check failed: " + rel + " does not match the manifest";
            return std::nullopt;
        }
    }
    // extractArchive took the execute bit from the zip, which the signature does not cover; here
    // the signed manifest decides it.
    for (const auto& f : manifest->files) {
        ::chmod((tree + "/" + f.path).c_str(), f.executable ? 0755 : 0644);
    }
    return manifest;
}

// The paths are taken as found on disk. A name that isSafeRelativePath refuses, one with a
// backslash for instance, comes to light when writePackage parses the manifest.
std::optional<Manifest> manifestOfTree(const std::string& treeDir, const std::string& version, int32_t build,
                                       std::string& error) {
    if (!isSafeVersionText(version) || build < 1) {
        error = "bad version text or build number";
        return std::nullopt;
    }
    std::vector<std::string> files;
    bool foreign = false;
    listTree(treeDir, "", files, foreign);
    if (foreign) {
        error = "the tree holds links or special files, or cannot be read";
        return std::nullopt;
    }
    // readdir order differs between file systems; sorting gives the same manifest for the same
    // tree.
    std::sort(files.begin(), files.end());
    Manifest m;
    m.version = version;
    m.buildNumber = build;
    for (const auto& rel : files) {
        const auto hash = sha256OfFile(treeDir + "/" + rel);
        struct stat st {};
        if (!hash || ::stat((treeDir + "/" + rel).c_str(), &st) != 0) {
            error = "cannot read " + rel;
            return std::nullopt;
        }
        m.files.push_back({rel, *hash, (st.st_mode & 0100) != 0});
    }
    if (m.files.empty()) {
        error = "the tree is empty";
        return std::nullopt;
    }
    return m;
}

// Takes the manifest as text, so the bytes that were signed are the bytes packed; the parsed form
// serves to find the files and their modes. The tree must still be as it was when its hashes were
// taken, or verifyStagedPackage will refuse the package.
bool writePackage(const std::string& zipPath, const std::string& treeDir, const std::string& manifestText,
                  const std::string& signatureHex, std::string& error) {
    std::string why;
    const auto manifest = parseManifest(manifestText, why);
    if (!manifest) {
        error = why;
        return false;
    }
    int zerr = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!za) {
        error = "cannot create " + zipPath;
        return false;
    }
    // Buffers handed to libzip must live until zip_close.
    const std::string sig = signatureHex + "\n";
    auto addBuffer = [&](const std::string& name, const std::string& data) {
        // The 0 tells libzip not to free the data, which belongs to the strings of this call.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        if (!src) return false;
        const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // After a successful add the archive owns the source; after a failed one it is still ours
        // and must be freed here.
        if (idx < 0) {
            zip_source_free(src);
            return false;
        }
        // Stores the mode where extractArchive looks for it, in the upper 16 bits with the system
        // marked as Unix.
        return zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                (S_IFREG | 0644u) << 16) == 0;
    };
    bool ok = addBuffer(kManifestName, manifestText) && addBuffer(kSignatureName, sig);
    for (const auto& f : manifest->files) {
        if (!ok) break;
        // Start 0 and length -1 take the whole file. Its contents are read when the archive is
        // closed, so the tree must stay in place until then.
        zip_source_t* src = zip_source_file(za, (treeDir + "/" + f.path).c_str(), 0, -1);
        const std::string name = std::string(kTreeFolder) + "/" + f.path;
        const zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            if (src) zip_source_free(src);
            ok = false;
            break;
        }
        ok = zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                              (S_IFREG | (f.executable ? 0755u : 0644u)) << 16) == 0;
    }
    if (!ok) {
        // Drops the pending entries without writing the package.
        zip_discard(za);
        error = "cannot add the files to " + zipPath;
        return false;
    }
    // The reading, compressing and writing happen here, so a full disk or a vanished file shows up
    // at this point. A failed close leaves the archive open: the error text must be fetched before
    // zip_discard releases it.
    if (zip_close(za) != 0) {
        error = std::string("cannot write ") + zipPath + ": " + zip_strerror(za);
        zip_discard(za);
        return false;
    }
    return true;
}

}  // namespace quorvin::updates
