// The update package and the trust placed in it. A package is a zip archive of:
//   manifest.json  the build it carries and the SHA-256 of every file of its install tree
//   manifest.sig   a detached Ed25519 signature over manifest.json's exact bytes (hexadecimal)
//   tree/...       the program's install tree, exactly the files the manifest names
// Nothing in it is trusted until the signature over the manifest verifies against the public
// key the running program was given and every extracted file matches its manifest entry. The
// archive is expanded once, in this process, into a private folder; that same folder is what
// gets installed, so nothing can be swapped between the check and the use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::updates {

inline constexpr char kManifestName[] = "manifest.json";
inline constexpr char kSignatureName[] = "manifest.sig";
inline constexpr char kTreeFolder[] = "tree";

struct ManifestEntry {
    std::string path;    // relative to the tree, '/'-separated, no "." or ".." parts
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool executable = false;
};

struct Manifest {
    std::string version;
    int32_t buildNumber = 0;
    std::vector<ManifestEntry> files;
};

// One digest of a verified tree: SHA-256 over its files' lines "<sha256>  <path>\n" in byte order
// of the paths (what `sha256sum` prints for each file, sorted), so a shell step can check a copy
// of the tree against it with standard tools.
std::string treeDigest(const Manifest& manifest);

// Version texts that may name a file: 1 to 32 of [0-9A-Za-z._-], and not "." or "..".
bool isSafeVersionText(const std::string& version);
// A relative path of plain components: not empty, not absolute, no empty, "." or ".." part,
// no backslash or control character.
bool isSafeRelativePath(const std::string& path);

// Reads a manifest; nullopt with `error` set when it is not one (wrong types, unsafe paths,
// duplicate paths, bad hashes, bad version).
std::optional<Manifest> parseManifest(const std::string& text, std::string& error);
std::string serializeManifest(const Manifest& manifest);

// SHA-256 of a file as lower-case hexadecimal, read in 64 KiB blocks; nullopt when unreadable.
std::optional<std::string> sha256OfFile(const std::string& path);
// The file's SHA-256 compared with `expectedHex` exactly (case-sensitive); an empty expected
// text or an unreadable file fails.
bool verifyHash(const std::string& path, const std::string& expectedHex);

// Ed25519 over `message`. `signatureHex` is 128 hexadecimal digits; a key that is not an
// Ed25519 public key in PEM fails.
bool verifyEd25519(const std::string& publicKeyPem, const std::string& message, const std::string& signatureHex);
// Signs with an Ed25519 private key in PEM (the packaging tool and tests); nullopt on failure.
std::optional<std::string> signEd25519(const std::string& privateKeyPem, const std::string& message);

// Expands the archive into `intoDir` (which must exist and be empty), refusing absolute
// entries, ".." parts, symbolic links and anything but regular files and folders. Folders are
// created 0700, files 0600 (0700 when the archive marks them executable).
bool extractArchive(const std::string& zipPath, const std::string& intoDir, std::string& error);

// Checks an extracted package in `stageDir`: the signature over the manifest against
// `publicKeyPem`, a build above `currentBuild`, and the tree holding exactly the manifest's
// files with their hashes. Sets the tree's file modes from the manifest on success.
std::optional<Manifest> verifyStagedPackage(const std::string& stageDir, const std::string& publicKeyPem,
                                            int32_t currentBuild, std::string& error);

// Packaging: a manifest of every regular file under `treeDir` (symbolic links are refused).
std::optional<Manifest> manifestOfTree(const std::string& treeDir, const std::string& version, int32_t build,
                                       std::string& error);
// Writes a package zip of `treeDir` with the given manifest text and signature.
bool writePackage(const std::string& zipPath, const std::string& treeDir, const std::string& manifestText,
                  const std::string& signatureHex, std::string& error);

}  // namespace quorvin::updates
