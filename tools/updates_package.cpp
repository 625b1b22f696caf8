// Builds a signed update package of an install tree:
//   quorvin-updates-package --tree DIR --version V --build N --key PRIVATE.pem --out PACKAGE.zip
// The signing key is read from the file given; it is never part of the repository. Prints the
// package's size and SHA-256, the two values its update answer announces.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/paths.h"
#include "updates/update_package.h"

namespace {
int usage() {
    std::fprintf(stderr, "usage: quorvin-updates-package --tree DIR --version V --build N --key PRIVATE.pem --out FILE.zip\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string tree, version, keyFile, out;
    long build = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--tree") tree = argv[i + 1];
        else if (a == "--version") version = argv[i + 1];
        else if (a == "--build") build = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--key") keyFile = argv[i + 1];
        else if (a == "--out") out = argv[i + 1];
        else return usage();
    }
    if (argc % 2 == 0 || tree.empty() || version.empty() || keyFile.empty() || out.empty() || build < 1 ||
        build > 2147483647)
        return usage();
    std::string key, error;
    if (!quorvin::paths::readFile(keyFile, key)) {
        std::fprintf(stderr, "cannot read %s\n", keyFile.c_str());
        return 1;
    }
    const auto manifest = quorvin::updates::manifestOfTree(tree, version, static_cast<int32_t>(build), error);
    if (!manifest) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string text = quorvin::updates::serializeManifest(*manifest);
    const auto signature = quorvin::updates::signEd25519(key, text);
    if (!signature) {
        std::fprintf(stderr, "%s is not an Ed25519 private key\n", keyFile.c_str());
        return 1;
    }
    if (!quorvin::updates::writePackage(out, tree, text, *signature, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string bytes;
    quorvin::paths::readFile(out, bytes);
    std::printf("%s\nfileSize %zu\nfileHash %s\n", out.c_str(), bytes.size(),
                quorvin::updates::sha256OfFile(out).value_or("").c_str());
    return 0;
}
