/*
 * Asks the update server for a newer build, downloads and verifies its package, and hands the
 * verified tree to a shell script that swaps it for the installed program. One shared Core holds
 * the settings, the results and an atomic state that moves from Idle through Checking, Available,
 * Downloading and Downloaded to Installing, with UpToDate and Error as the other outcomes. Checks
 * and downloads run on the global queue and hold their own reference to Core, so they can outlast
 * the AutoUpdater. A download starts only from Available, and an install needs the stage folder a
 * download left behind. The state callback is called with Core's mutex released.
 */
#include "updates/auto_updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/paths.h"
#include "platform/dispatch.h"
#include "platform/http.h"
#include "updates/check_answer.h"
#include "updates/update_package.h"

// POSIX leaves this declaration to the program; spawnDetached passes it on so the child inherits
// the environment.
extern char** environ;

std::unique_ptr<AutoUpdater> g_updater;

namespace quorvin::updates {

// Throws when the body is not a JSON object or a checked field has the wrong type; runCheck turns
// that into AnswerNotUnderstood. Absent fields keep their defaults, so an empty object is a valid
// answer.
CheckAnswer parseCheckAnswer(const std::string& body) {
    const nlohmann::json j = checked::parseBounded(body);
    if (j.is_discarded()) throw std::runtime_error("answer is not JSON");
    if (!j.is_object()) throw std::runtime_error("answer is not a JSON object");
    // Tells an absent key (null) from one of the wrong type (throws). The pointer refers into j,
    // so it must be used before j goes.
    auto typed = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) -> const nlohmann::json* {
        const auto it = j.find(key);
        if (it == j.end()) return nullptr;
        if (!((*it).*is)()) throw std::runtime_error(std::string("wrong type for ") + key);
        return &*it;
    };
    CheckAnswer a;
    if (auto v = typed("hasUpdate", &nlohmann::json::is_boolean)) a.hasUpdate = v->get<bool>();
    // A number that does not fit int32_t falls back to 0, which runCheck then drops as not newer
    // than any build from 0 up.
    if (auto v = typed("version", &nlohmann::json::is_string)) a.info.version = v->get<std::string>();
    if (auto v = typed("buildNumber", &nlohmann::json::is_number_integer))
        a.info.buildNumber = checked::asNumber<int32_t>(*v).value_or(0);
    if (auto v = typed("fileHash", &nlohmann::json::is_string)) a.info.fileHash = v->get<std::string>();
    if (auto v = typed("mandatory", &nlohmann::json::is_boolean)) a.info.mandatory = v->get<bool>();
    if (auto v = typed("downloadUrl", &nlohmann::json::is_string)) a.info.downloadUrl = v->get<std::string>();
    // Any other type of these two counts as 0.
    a.info.fileSize = checked::number<int64_t>(j, "fileSize").value_or(0);
    // From here on 0 means "size not announced": the download then uses the fixed cap and reports
    // no progress along the way.
    if (a.info.fileSize < 0) a.info.fileSize = 0;
    a.info.minBuild = checked::number<int32_t>(j, "minBuild").value_or(0);
    // Turkish notes win wherever they stand, because they end the loop; English ones stay only if
    // no Turkish entry follows. The order en, tr, en gives the Turkish text, and two English
    // entries give the second.
    const auto notes = j.find("releaseNotes");
    if (notes != j.end() && notes->is_array()) {
        for (const auto& n : *notes) {
            if (!n.is_object()) continue;
            const std::string lang = checked::textOr(n, "language", "");
            if (lang != "en" && lang != "tr") continue;
            a.info.releaseTitle = checked::textOr(n, "title", "");
            a.info.releaseBody = checked::textOr(n, "body", "");
            if (lang == "tr") break;
        }
    }
    return a;
}

}  // namespace quorvin::updates



namespace fs = std::filesystem;
namespace platform = quorvin::platform;
namespace upd = quorvin::updates;

namespace {

constexpr char kUserAgent[] = "QuorvinViewer-Updater/1.0";
// Applies to each channel's request, so a check that asks two channels may take twice this.
constexpr int64_t kCheckTimeoutMs = 15'000;
constexpr int64_t kDownloadTimeoutMs = 300'000;
// A package larger than its announced size by more than this is cut off.
constexpr int64_t kSizeSlack = 1 << 20;
// Without an announced size: a bound no install tree of this program comes near.
constexpr size_t kUnannouncedCap = size_t{1} << 31;

bool isDownloadPath(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.size() > 2048) return false;
    if (path.rfind("//", 0) == 0) return false;  // a host in disguise
    for (char c : path) {
        // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20
        // test; as unsigned they pass, and only control characters, the space and DEL are refused.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '\\' || c == '#') return false;
    }
    return true;
}

// Deletes a file or a whole folder and ignores failures. The empty path is what adoptStage passes
// when there was no earlier stage.
void removeQuietly(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

// installUpdate either writes this text to a file or passes it to bash -c, so it has to work both
// ways. Its positional arguments must stay in step with the order in which installUpdate builds
// them.
const char* AutoUpdater::installScriptText() {
    // The old folder is renamed aside before the new tree moves in, so a failed move can be undone
    // by renaming it back. With --admin the script first restarts itself in a new session, taking
    // its text from BASH_EXECUTION_STRING when it came through -c, so the prompt can return while
    // the wait for the program's exit goes on. That wait is 120 rounds of half a second, 60
    // seconds in all. Comments inside the literal become part of the script.
    return R"SCRIPT(#!/bin/bash
# Replaces the program's install folder with a verified update tree and starts the new program.
# Every path arrives as a positional argument; nothing from outside is part of this text.
# Arguments: [--dry-run] [--admin] LOG PID STAGE INSTALL_DIR RELAUNCH [DISPLAY XAUTHORITY DIGEST]
# --admin: run through the administrator prompt, which waits for this run: the install goes on
# in the background, and the new program starts as the user who asked, on their display. The
# staged tree is then copied into a folder only root can write and installed only when the
# copy's digest is DIGEST, the digest of the tree the program verified.
dry=0 admin=0 detached=0
if [ "$1" = "--dry-run" ]; then dry=1; shift; fi
if [ "$1" = "--admin" ]; then admin=1; shift; fi
if [ "$1" = "--admin-detached" ]; then admin=1 detached=1; shift; fi
log=$1 pid=$2 stage=$3 target=$4 relaunch=$5 display=$6 xauth=$7 digest=$8
as_user() {
    setpriv --reuid="$PKEXEC_UID" --regid="$(id -g "$PKEXEC_UID")" --init-groups -- "$@"
}
if [ "$admin" = 1 ] && [ "$(id -u)" = 0 ] && [ -n "$PKEXEC_UID" ] && [ "$PKEXEC_UID" != 0 ]; then
    # The log is the user's file: the user opens it, so root never writes through a link there.
    exec > >(as_user tee -a -- "$log" >/dev/null) 2>&1
else
    exec >>"$log" 2>&1
fi
if [ "$dry" = 1 ]; then
    echo "Install script dry run, $# arguments:"
    for a in "$@"; do printf 'arg: %s\n' "$a"; done
    exit 0
fi
if [ "$admin" = 1 ] && [ "$detached" = 0 ]; then
    echo "Install script authorised as $(id -un), going on in the background"
    if [ -n "$BASH_EXECUTION_STRING" ]; then
        cd / && setsid -f /bin/bash -c "$BASH_EXECUTION_STRING" "$0" --admin-detached "$@" </dev/null
    else
        cd / && setsid -f /bin/bash "$0" --admin-detached "$@" </dev/null
    fi
    exit $?
fi
tree_digest() {
    (cd -- "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do sha256sum -- "$f"; done) |
        sha256sum | cut -d' ' -f1
}
echo "Install script started at $(date)"
echo "Phase 1: Waiting for PID $pid to exit..."
for i in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then
    echo "ERROR: App PID $pid still alive after 60s, aborting"
    exit 1
fi
echo "PID dead"
tree=$stage/tree
private=""
if [ "$admin" = 1 ]; then
    private=$(mktemp -d) || { echo "ERROR: cannot make a private folder for the update"; exit 1; }
    if ! cp -R -- "$stage/tree" "$private/tree" || [ -n "$(find "$private/tree" ! -type f ! -type d | head -n 1)" ] ||
        [ -z "$digest" ] || [ "$(tree_digest "$private/tree")" != "$digest" ]; then
        echo "ERROR: the staged update is not the tree that was verified; nothing installed"
        rm -rf -- "$private"
        exit 1
    fi
    tree=$private/tree
fi
old=$target.old.$$
owner=$(stat -c %u:%g -- "$target")
if ! mv -- "$target" "$old"; then
    echo "ERROR: cannot move the installed program aside"
    exit 1
fi
if ! mv -- "$tree" "$target"; then
    echo "ERROR: cannot move the new program in place; restoring the old one"
    mv -- "$old" "$target"
    exit 1
fi
# As root the new tree belongs to whoever owned the old one, not to the user who fetched it.
if [ "$(id -u)" = 0 ]; then chown -R -- "$owner" "$target"; fi
echo "Replaced app"
rm -rf -- "$old"
echo "Launching app"
if [ "$(id -u)" = 0 ] && [ -n "$PKEXEC_UID" ] && [ "$PKEXEC_UID" != 0 ]; then
    user=$(id -nu "$PKEXEC_UID") group=$(id -g "$PKEXEC_UID")
    home=$(getent passwd "$PKEXEC_UID" | cut -d: -f6)
    echo "Starting it as $user"
    cd / && setsid -f -- setpriv --reuid="$PKEXEC_UID" --regid="$group" --init-groups -- \
        env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
        DISPLAY="$display" XAUTHORITY="$xauth" XDG_RUNTIME_DIR="/run/user/$PKEXEC_UID" \
        "$target/$relaunch" </dev/null >/dev/null 2>&1
else
    cd / && setsid -f -- "$target/$relaunch" </dev/null >/dev/null 2>&1
fi
echo "launch exit code: $?"
rm -rf -- "$stage"
[ -n "$private" ] && rm -rf -- "$private"
echo "Done at $(date)"
)SCRIPT";
}

// Shared by the AutoUpdater and its queued tasks. The mutex guards the callbacks, the settings and
// the result fields; state, percent, beta and autoCheck are atomics so they can be read without
// it.
struct AutoUpdater::Core {
    mutable std::mutex mutex;
    std::function<void()> callback;
    std::string host, port, channel;
    int32_t currentBuild = 0;
    std::atomic<bool> beta{false};
    // Starting a check or a download is a compare-and-swap on this value, which keeps two of them
    // from running at once.
    std::atomic<int32_t> state{Idle};
    std::atomic<int32_t> percent{0};
    std::atomic<bool> autoCheck{false};
    UpdateInfo info;
    // The stage folder of the last verified package, not the zip file. It survives a failed
    // install, so installUpdate can be called again.
    std::string downloadedPath;
    std::string downloadedDigest;  // treeDigest of the verified stage's tree
    std::string errorText;
    CheckFailure checkFailure = CheckFailure::None;
    int32_t checkFailureStatus = 0;
    Failure failure = Failure::None;
    std::string failureDetail;
    std::string publicKey;
    std::string cacheDir;
    InstallTarget target;
    std::function<void()> quit;
    platform::TimerHandle autoTimer;

    // The callback is copied under the lock and called outside it. The mutex is not recursive, so
    // a callback that reads errorMessage() or updateInfo() would deadlock if the lock were still
    // held.
    void notify() {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(mutex);
            cb = callback;
        }
        if (cb) cb();
    }
    // Stores before notifying, so the callback reads the new state. Data belonging to the state
    // must be written before this call.
    void setState(int32_t s) {
        state.store(s);
        notify();
    }
    // Sets every failure field, with defaults for those not given, so a failed download clears the
    // reason of an earlier failed check and the other way round. The fields are filled before the
    // state becomes Error, so a reader that sees Error finds them ready.
    void fail(const std::string& text, CheckFailure why = CheckFailure::None, int32_t status = 0,
              Failure step = Failure::None, const std::string& detail = {}) {
        Logger::log(LogLevel::Basic, "Updater", "Error: %s", text.c_str());
        {
            std::lock_guard<std::mutex> lock(mutex);
            errorText = text;
            checkFailure = why;
            checkFailureStatus = status;
            failure = step;
            failureDetail = detail;
        }
        setState(Error);
    }
    void failCheck(CheckFailure why, int32_t status);
    // A download or install step failed: its English text (`text` when the step has its own
    // words for it) and what the page says in either language.
    void failStep(Failure why, const std::string& detail = {}, const std::string& text = {});
    // Takes the mutex itself, so it must not be called with the mutex held; runDownload calls it
    // before locking.
    std::string cache() const {
        std::lock_guard<std::mutex> lock(mutex);
        return cacheDir.empty() ? quorvin::paths::getUpdateCacheDir() : cacheDir;
    }

    // Static with a shared_ptr parameter because the queued task needs a strong reference of its
    // own, which a plain this could not give.
    static void requestCheck(const std::shared_ptr<Core>& core);
    void runCheck();
    void runDownload();
    // The download's steps; each that fails has already reported it and returns false or nothing.
    bool fetchPackage(const UpdateInfo& want, const std::string& h, const std::string& p, const std::string& dir,
                      const std::string& packagePath);
    // Extracts and verifies the package into a new private folder, `stage`; the package file goes.
    std::optional<upd::Manifest> stagePackage(const std::string& dir, const std::string& packagePath,
                                              const std::string& key, int32_t build, std::string& stage);
    // The verified folder becomes the one to install; the one it replaces goes.
    void adoptStage(const std::string& stage, const upd::Manifest& manifest);
};

std::string AutoUpdater::urlFor(const std::string& host, const std::string& port, const std::string& path) {
    return (port == "443" ? "https://" : "http://") + host + ":" + port + path;
}

// Runs on the global queue after requestCheck set Checking, and ends in Available, UpToDate or
// Error. Each of those lets the state move on; an exit without one would leave it at Checking.
void AutoUpdater::Core::runCheck() {
    std::string h, p;
    int32_t build = 0;
    {
        // The settings are copied so that the lock is not held during requests that may take 15
        // seconds each. A configure() call made meanwhile counts from the next check.
        std::lock_guard<std::mutex> lock(mutex);
        h = host;
        p = port;
        build = currentBuild;
    }
    // The order matters twice: the first failure is the one reported, and on equal build numbers
    // the earlier channel's offer is kept.
    std::vector<std::string> channels{"stable"};
    if (beta.load()) channels.push_back("beta");
    // Set once any channel gives a readable answer. With stable answering and beta failing, the
    // check then ends as UpToDate or Available and not as an error.
    bool understood = false;
    // The first channel's failure is the one told: it is always asked, the beta one only on
    // request (and a server may well have no beta channel).
    CheckFailure failure = CheckFailure::None;
    int32_t failureStatus = 0;
    const auto failed = [&](CheckFailure why, int32_t status) {
        if (failure != CheckFailure::None) return;
        failure = why;
        failureStatus = status;
    };
    std::optional<UpdateInfo> best;
    const auto http = platform::httpClient();
    for (const auto& ch : channels) {
        const std::string path =
            "/api/updates/check?platform=linux&build=" + std::to_string(build) + "&channel=" + ch;
        Logger::log(LogLevel::Basic, "Updater", "Checking: %s:%s%s", h.c_str(), p.c_str(), path.c_str());
        platform::HttpRequest req;
        req.url = urlFor(h, p, path);
        req.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}};
        req.timeoutMs = kCheckTimeoutMs;
        req.maxResponseBytes = 1 << 20;
        std::optional<platform::HttpResponse> resp;
        // With no host or port nothing is sent, and the empty response is treated as an
        // unreachable server.
        if (!h.empty() && !p.empty()) resp = http->perform(req);
        if (!resp) {
            Logger::log(LogLevel::Basic, "Updater", "Check failed for channel=%s: no answer", ch.c_str());
            failed(CheckFailure::Unreachable, 0);
            continue;
        }
        if (resp->status != 200) {
            Logger::log(LogLevel::Basic, "Updater", "Check failed for channel=%s: HTTP %d", ch.c_str(), resp->status);
            // A 404 is set apart because it means the server lacks this service, which the user is
            // told in other words than a server error.
            failed(resp->status == 404 ? CheckFailure::NoUpdateService : CheckFailure::ServerError, resp->status);
            continue;
        }
        upd::CheckAnswer a;
        try {
            // Thrown inside the try so that an empty body takes the same path as unreadable JSON.
            if (resp->body.empty()) throw std::runtime_error("empty answer");
            a = upd::parseCheckAnswer(resp->body);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Updater", "Parse error for channel=%s: %s", ch.c_str(), e.what());
            failed(CheckFailure::AnswerNotUnderstood, 0);
            continue;
        }
        understood = true;
        if (!a.hasUpdate) {
            Logger::log(LogLevel::Basic, "Updater", "No update on channel=%s (current build %d)", ch.c_str(), build);
            continue;
        }
        // The server's word alone would let an older build be offered, and a mandatory one
        // installed without asking: only a newer build counts.
        if (a.info.buildNumber <= build) {
            Logger::log(LogLevel::Basic, "Updater", "Ignored offer on channel=%s: build %d is not newer than %d",
                        ch.c_str(), a.info.buildNumber, build);
            continue;
        }
        Logger::log(LogLevel::Basic, "Updater", "Update found on channel=%s: v%s build %d", ch.c_str(),
                    a.info.version.c_str(), a.info.buildNumber);
        // The highest build wins. With build 110 running, stable offering 120 and beta 125, the
        // result is 125; if both offer 125, the strict comparison keeps stable's.
        if (!best || a.info.buildNumber > best->buildNumber) best = a.info;
    }
    if (best) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the state becomes Available, because downloadUpdate may be called as
            // soon as that state is visible.
            info = *best;
        }
        setState(Available);
    } else if (understood) {
        Logger::log(LogLevel::Basic, "Updater", "No update available (current build %d)", build);
        setState(UpToDate);
    } else {
        failCheck(failure == CheckFailure::None ? CheckFailure::Unreachable : failure, failureStatus);
    }
}

// Maps each reason to its English text and stores the reason beside it. None and Unreachable leave
// the switch for the last line, so a check that fails always carries a real reason.
void AutoUpdater::Core::failCheck(CheckFailure why, int32_t status) {
    switch (why) {
        case CheckFailure::NoUpdateService: return fail("This server has no update service", why, status);
        case CheckFailure::ServerError:
            return fail("The update server answered with an error (HTTP " + std::to_string(status) + ")", why, status);
        case CheckFailure::AnswerNotUnderstood: return fail("The update server's answer was not understood", why, status);
        case CheckFailure::None:
        case CheckFailure::Unreachable: break;
    }
    fail("Cannot reach update server", CheckFailure::Unreachable, 0);
}

// Builds the English text from why and detail unless the caller brings its own. DownloadFailed
// with detail "404" gives "Download failed (HTTP 404)". The detail's meaning depends on the
// reason: a status, a path or a build number.
void AutoUpdater::Core::failStep(Failure why, const std::string& detail, const std::string& text) {
    std::string english = text;
    if (english.empty()) {
        switch (why) {
            case Failure::InvalidVersion: english = "Invalid version text from the update server"; break;
            case Failure::InvalidDownloadUrl: english = "Invalid download URL"; break;
            case Failure::DownloadFailed: english = "Download failed (HTTP " + detail + ")"; break;
            case Failure::CannotWriteFile: english = "Cannot write file: " + detail; break;
            case Failure::HashMismatch: english = "SHA-256 verification failed"; break;
            case Failure::SignatureCheckFailed: english = "Update signature check failed"; break;
            case Failure::PackageNotNewer:
                english = "Update refused: the package carries build " + detail + ", not newer than this one";
                break;
            case Failure::InstallFolderUnknown:
                english = "Cannot install: the program's install folder is not known";
                break;
            case Failure::InstallFolderMissing:
                english = "Cannot install: the program's folder " + detail + " does not exist";
                break;
            case Failure::InstallFolderNotWritable:
                english = "Cannot install: the program's folder " + detail +
                          " is not writable by this user and this desktop has no administrator prompt (pkexec); "
                          "install the update as its owner";
                break;
            case Failure::UpdateLacksProgram: english = "Cannot install: the update does not hold " + detail; break;
            case Failure::ScriptNotWritten: english = "Failed to write install script"; break;
            case Failure::ScriptNotStarted: english = "Failed to start install script"; break;
            case Failure::AdminCancelled: english = "Admin authorization cancelled"; break;
            case Failure::None: break;
        }
    }
    // The reason and detail are stored even when the caller supplied the text, so a page can word
    // the failure in another language.
    fail(english, CheckFailure::None, 0, why, detail);
}

// Runs on the global queue after downloadUpdate set Downloading. The order is fetch, hash check,
// extraction with signature check, then adoption; a failure at any step reports Error and leaves
// an earlier stage in place.
void AutoUpdater::Core::runDownload() {
    const std::string dir = cache();
    // Mode 0700 keeps the cache folder to this user.
    quorvin::paths::makeDirs(dir, 0700, true);
    UpdateInfo want;
    std::string h, p, key;
    int32_t build = 0;
    {
        // One copy under one lock, so the offer, server, key and build belong together even if a
        // setter runs during the download.
        std::lock_guard<std::mutex> lock(mutex);
        want = info;
        h = host;
        p = port;
        key = publicKey;
        build = currentBuild;
    }
    // The version names the package file: a "../" in it would leave the cache folder.
    if (!upd::isSafeVersionText(want.version)) return failStep(Failure::InvalidVersion);
    // Tested before anything is written. A missing host or port is reported the same way, since no
    // URL can be formed without them.
    if (!isDownloadPath(want.downloadUrl) || h.empty() || p.empty()) return failStep(Failure::InvalidDownloadUrl);
    const std::string packagePath = dir + "/QuorvinViewer-" + want.version + ".zip";
    if (!fetchPackage(want, h, p, dir, packagePath)) return;
    // The hash is compared before the archive is opened, so a damaged download is dropped without
    // being extracted.
    if (!upd::verifyHash(packagePath, want.fileHash)) {
        ::unlink(packagePath.c_str());
        return failStep(Failure::HashMismatch);
    }
    std::string stage;
    const std::optional<upd::Manifest> manifest = stagePackage(dir, packagePath, key, build, stage);
    // stagePackage has already reported the failure and removed its files.
    if (!manifest) return;
    Logger::log(LogLevel::Basic, "Updater", "Package verified: v%s build %d", manifest->version.c_str(),
                manifest->buildNumber);
    adoptStage(stage, *manifest);
}

bool AutoUpdater::Core::fetchPackage(const UpdateInfo& want, const std::string& h, const std::string& p,
                                     const std::string& dir, const std::string& packagePath) {
    // Streamed into a private temporary file beside the package, renamed over it when complete.
    std::string partPath = dir + "/.download-XXXXXX";
    // mkostemp writes the chosen name into partPath, which is why it is a mutable string and why
    // the later unlink and rename use it. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::mkostemp(partPath.data(), O_CLOEXEC);
    if (fd < 0) {
        failStep(Failure::CannotWriteFile, packagePath);
        return false;
    }
    // Kept apart from the HTTP result so that a full disk is reported as a file error and not as a
    // failed download.
    bool writeFailed = false;
    int64_t received = 0;
    int32_t lastPercent = 0;
    platform::HttpRequest req;
    req.url = urlFor(h, p, want.downloadUrl);
    req.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}};
    req.timeoutMs = kDownloadTimeoutMs;
    // An announced size of 50,000,000 bytes allows 51,048,576. The slack tolerates a slightly
    // wrong announcement; the hash check still decides whether the content is right.
    req.maxResponseBytes = want.fileSize > 0 ? static_cast<size_t>(want.fileSize + kSizeSlack) : kUnannouncedCap;
    req.onBody = [&](const char* data, size_t n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. If
        // 10,000 of 16,384 bytes were taken, the next round offers the remaining 6,384.
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, data + done, n - done);
            if (w <= 0) {
                writeFailed = true;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        received += static_cast<int64_t>(n);
        if (want.fileSize > 0) {
            // Limited to 100 because the slack lets more arrive than was announced. 1,500,000 of
            // 4,000,000 bytes gives 37.
            const int32_t pct = static_cast<int32_t>(std::min<int64_t>(100, received * 100 / want.fileSize));
            // Chunks are far more frequent than whole percents; notifying only on a change keeps
            // the callback from running for each chunk.
            if (pct != lastPercent) {
                lastPercent = pct;
                percent.store(pct);
                notify();
            }
        }
        return true;
    };
    const auto resp = platform::httpClient()->perform(req);
    // Without an announced size this is the first change since downloadUpdate set 0. No
    // notification goes out here; the next state change brings one.
    percent.store(100);
    // Flushed before the rename, so the final name does not point at data the disk has not taken.
    // fsync can also report write errors that write itself did not.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // Checked before the response, because a transfer stopped by a failed write may also look like
    // a failed request.
    if (writeFailed || !synced) {
        ::unlink(partPath.c_str());
        failStep(Failure::CannotWriteFile, packagePath);
        return false;
    }
    if (!resp || resp->status != 200 || resp->bodyBytes == 0) {
        ::unlink(partPath.c_str());
        // Status 0 stands for "no usable answer": no response at all, or one with an empty body,
        // even if its status was 200.
        const int status = resp && resp->bodyBytes > 0 ? resp->status : 0;
        failStep(Failure::DownloadFailed, std::to_string(status));
        return false;
    }
    // Both names are in the same folder, so the rename is atomic and replaces a package of the
    // same version left from before.
    if (::rename(partPath.c_str(), packagePath.c_str()) != 0) {
        ::unlink(partPath.c_str());
        failStep(Failure::CannotWriteFile, packagePath);
        return false;
    }
    return true;
}

std::optional<upd::Manifest> AutoUpdater::Core::stagePackage(const std::string& dir, const std::string& packagePath,
                                                             const std::string& key, int32_t build, std::string& stage) {
    // One extraction, in this process, into a private folder: that folder is both what is
    // checked and what is installed.
    stage = dir + "/stage-XXXXXX";
    // mkdtemp fills in the XXXXXX part of stage, which is also how the caller learns the folder's
    // name, and creates it with mode 0700.
    if (!::mkdtemp(stage.data())) {
        ::unlink(packagePath.c_str());
        failStep(Failure::CannotWriteFile, dir);
        return std::nullopt;
    }
    std::string error;
    std::optional<upd::Manifest> manifest;
    // The reason used for a failed extraction as well as a failed check; only the second look
    // below can change it.
    Failure why = Failure::SignatureCheckFailed;
    std::string detail;
    if (upd::extractArchive(packagePath, stage, error)) {
        manifest = upd::verifyStagedPackage(stage, key, build, error);
        if (!manifest) {
            // A package the key vouches for that only carries an older build is refused for that.
            std::string ignored;
            // The second look drops the build limit by passing INT32_MIN. With build 120 running
            // and a properly signed package of build 118, the first call fails and this one
            // succeeds, so the reason becomes PackageNotNewer with detail "118". Its manifest is
            // used only for that number, so the older package is still refused.
            if (const auto signedOlder = upd::verifyStagedPackage(stage, key, INT32_MIN, ignored)) {
                why = Failure::PackageNotNewer;
                detail = std::to_string(signedOlder->buildNumber);
            }
        }
    } else {
        error = "Update signature check failed: " + error;
    }
    ::unlink(packagePath.c_str());
    // The package file is gone in either case; the extracted folder stays only when it was
    // verified.
    if (!manifest) {
        removeQuietly(stage);
        failStep(why, detail, error);
    }
    return manifest;
}

// Path and digest change under one lock, so installUpdate reads a matching pair. The old folder is
// deleted after the lock is released, since removing a tree can take a while.
void AutoUpdater::Core::adoptStage(const std::string& stage, const upd::Manifest& manifest) {
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        previous = downloadedPath;
        downloadedPath = stage;
        downloadedDigest = upd::treeDigest(manifest);
    }
    if (previous != stage) removeQuietly(previous);
    setState(Downloaded);
}

AutoUpdater::AutoUpdater() : core_(std::make_shared<Core>()) {}

// Tasks already queued keep Core alive and may still finish; with the callback cleared, their
// later notifications do nothing. The lock is needed because such a task may be copying the
// callback at this moment.
AutoUpdater::~AutoUpdater() {
    core_->autoCheck.store(false);
    core_->autoTimer.cancel();
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->callback = nullptr;
    core_->quit = nullptr;
}

// Takes effect at the next check or download; a running one works with the values it copied at its
// start.
void AutoUpdater::configure(const std::string& host, const std::string& port, int build, const std::string& channel) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->host = host;
    core_->port = port;
    core_->currentBuild = build;
    core_->channel = channel;
}

// Read at the start of each check, so switching it does not drop a beta offer already found.
void AutoUpdater::setBetaChannel(bool on) { core_->beta.store(on); }

void AutoUpdater::setStateCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->callback = std::move(callback);
}

// Used when the next download verifies its stage; a package already verified is not checked again
// with the new key.
void AutoUpdater::setTrustedPublicKey(std::string pem) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->publicKey = std::move(pem);
}

// An empty string selects the default update cache folder.
void AutoUpdater::setCacheDir(std::string dir) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->cacheDir = std::move(dir);
}

void AutoUpdater::setInstallTarget(InstallTarget target) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->target = std::move(target);
}

// Called at the end of a successful installUpdate, on the thread that called it. The install
// script waits for the process to exit, so the handler has to lead there.
void AutoUpdater::setQuitHandler(std::function<void()> quit) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->quit = std::move(quit);
}

void AutoUpdater::Core::requestCheck(const std::shared_ptr<Core>& core) {
    Logger::log(LogLevel::Basic, "Updater", "checkForUpdates() called (state=%d)", core->state.load());
    // Downloaded is left as it is: a check here would throw away the way back to the finished
    // package. The notification lets the page show the offer again.
    if (core->state.load() == Downloaded) {
        // The package waits for the user's word; it is offered again rather than fetched again.
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            waiting = !core->downloadedPath.empty();
        }
        if (waiting) core->notify();
        return;
    }
    bool started = false;
    // The swap succeeds for only one of several simultaneous callers. expected is set anew each
    // round because a failed compare_exchange overwrites it with the actual state.
    for (int32_t from : {Idle, UpToDate, Error}) {
        int32_t expected = from;
        if (core->state.compare_exchange_strong(expected, Checking)) {
            started = true;
            break;
        }
    }
    // Checking, Available, Downloading and Installing end here without a notification: work is
    // under way or an offer is waiting.
    if (!started) return;
    core->notify();
    // If the queue refuses the task, nobody would leave Checking again, and later checks would be
    // ignored. Moving to Error makes a new attempt possible.
    if (!platform::globalQueue().async([core] { core->runCheck(); })) core->failCheck(CheckFailure::Unreachable, 0);
}

void AutoUpdater::checkForUpdates() { Core::requestCheck(core_); }

// Turns the flag on even when delayMs is 0 or less; in that case no timer is set and the first
// check is up to the caller.
void AutoUpdater::startAutoCheck(int delayMs) {
    core_->autoCheck.store(true);
    if (delayMs <= 0) return;
    // Core owns the timer handle, so a strong reference in the timer's block could keep Core alive
    // through its own member.
    std::weak_ptr<Core> weak = core_;
    core_->autoTimer = platform::after(delayMs, [weak] {
        auto core = weak.lock();
        // The flag is read again when the timer fires, in case stopAutoCheck or the destructor
        // came too late to cancel it.
        if (core && core->autoCheck.load()) Core::requestCheck(core);
    });
}

// Stops the pending timer only; a check already started runs to its end.
void AutoUpdater::stopAutoCheck() {
    core_->autoCheck.store(false);
    core_->autoTimer.cancel();
}

bool AutoUpdater::autoCheckEnabled() const { return core_->autoCheck.load(); }

void AutoUpdater::downloadUpdate() {
    int32_t expected = Available;
    // Only Available can become Downloading, so a second click or a call without an offer changes
    // nothing.
    if (!core_->state.compare_exchange_strong(expected, Downloading)) return;
    {
        const UpdateInfo i = updateInfo();
        Logger::log(LogLevel::Basic, "Updater", "Downloading: %s (size=%lld)", i.downloadUrl.c_str(),
                    static_cast<long long>(i.fileSize));
    }
    // Reset before the notification, since the percent of an earlier download would otherwise
    // still read 100.
    core_->percent.store(0);
    core_->notify();
    std::shared_ptr<Core> core = core_;
    // As with a check, a refused task must not leave the state stuck in Downloading. The detail
    // "0" is the same "no answer" value fetchPackage uses.
    if (!platform::globalQueue().async([core] { core->runDownload(); })) core->failStep(Failure::DownloadFailed, "0");
}

namespace {

// The folder the script replaces is writable by this user, with its parent (where the old tree
// is moved aside and the new one moved in).
bool installFolderWritable(const std::string& installDir) {
    // Renaming a folder changes its parent's entries, so both need write permission: for
    // /opt/viewer, also /opt.
    const std::string parent = fs::path(installDir).parent_path().string();
    return ::access(installDir.c_str(), W_OK) == 0 && ::access(parent.c_str(), W_OK) == 0;
}

// The desktop's administrator prompt (polkit's pkexec) on PATH; empty when there is none.
std::string findAdministratorPrompt() {
    const char* path = std::getenv("PATH");
    // An unset and an empty PATH both fall back to the two standard folders.
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t colon = dirs.find(':', at);
        const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // Going one past the end stops the loop. For "/usr/bin:/bin" (13 characters) the first
        // round takes "/usr/bin" and sets at to 9, the second takes "/bin" and sets it to 14.
        at = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty() || dir.front() != '/') continue;  // a relative PATH entry is nobody's prompt
        const std::string candidate = dir + "/pkexec";
        struct stat st {};
        // A folder can pass the X_OK test too, hence the check for a regular file. stat follows
        // symbolic links, so a linked pkexec is accepted.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Starts `args[0]` in a session of its own with the standard streams on /dev/null. With `wait`,
// returns its exit status (-1 when it did not start or ended by a signal); without, 0 once it
// started (a detached thread reaps it) and -1 otherwise.
int spawnDetached(std::vector<std::string> args, bool wait) {
    // argv holds pointers into args, which is this function's own copy and must stay unchanged
    // until posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int f = 0; f <= 2; ++f) posix_spawn_file_actions_addopen(&files, f, "/dev/null", f == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the script outlives this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t child = -1;
    // posix_spawn does not search PATH, so args[0] must be a full path. It returns an error number
    // rather than setting -1.
    const int rc = ::posix_spawn(&child, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return -1;
    // child is captured by value because the detached thread runs on after this function has
    // returned. A wait broken off by a signal is repeated.
    auto reap = [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    };
    if (!wait) {
        // Without someone waiting for it, the ended child would stay as a zombie for as long as
        // this program runs.
        std::thread(reap).detach();
        return 0;
    }
    const int status = reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only an unset variable gives the fallback; one set to an empty value is returned as empty.
std::string environmentOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

}  // namespace

// Returns true once the script is running and the quit handler has been called; on false nothing
// was started that will replace the program. With the administrator prompt the call blocks until
// the user has answered it.
bool AutoUpdater::installUpdate() {
    std::string stage, digest;
    InstallTarget target;
    {
        // Copied so that the lock is free for setState and failStep, which take the same mutex.
        std::lock_guard<std::mutex> lock(core_->mutex);
        stage = core_->downloadedPath;
        digest = core_->downloadedDigest;
        target = core_->target;
    }
    // Nothing verified to install: the state stays as it was and no error is raised.
    if (stage.empty()) return false;
    core_->setState(Installing);
    Logger::log(LogLevel::Basic, "Updater", "Installing update from: %s", stage.c_str());
    // relaunchPath is appended to both the stage and the install folder, so it must be a relative
    // path that stays inside them.
    if (target.installDir.empty() || target.relaunchPath.empty() || !upd::isSafeRelativePath(target.relaunchPath)) {
        core_->failStep(Failure::InstallFolderUnknown);
        return false;
    }
    struct stat st {};
    if (::stat(target.installDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        core_->failStep(Failure::InstallFolderMissing, target.installDir);
        return false;
    }
    // A folder this user cannot write goes through the administrator prompt, when there is one.
    std::string prompt;
    // A check supplied in the target replaces the built-in one. When the folder is not writable, a
    // non-empty prompt marks the administrator route for the rest of the function.
    if (!(target.writable ? target.writable(target.installDir) : installFolderWritable(target.installDir))) {
        prompt = findAdministratorPrompt();
        if (prompt.empty()) {
            core_->failStep(Failure::InstallFolderNotWritable, target.installDir);
            return false;
        }
    }
    // Looked for before anything is moved, so an update without its program cannot replace a
    // working one. The script spells this folder as "tree", so kTreeFolder must keep the same
    // name.
    const std::string relaunch = stage + "/" + upd::kTreeFolder + "/" + target.relaunchPath;
    if (::stat(relaunch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        core_->failStep(Failure::UpdateLacksProgram, target.relaunchPath);
        return false;
    }
    // Run as root, the script comes from this process's memory, never from a file this user's
    // other programs could change before the prompt runs it.
    const std::string scriptDir = target.scriptDir.empty() ? stage : target.scriptDir;
    // With the prompt this is only a name, not a path: bash -c takes the first argument after its
    // text as $0.
    const std::string script = prompt.empty() ? scriptDir + "/install_update.sh" : "install_update.sh";
    if (prompt.empty() && !quorvin::paths::writeFileAtomic(script, installScriptText(), 0700)) {
        core_->failStep(Failure::ScriptNotWritten);
        return false;
    }
    std::string logPath = target.logPath;
    if (logPath.empty()) {
        quorvin::paths::makeDirs(quorvin::paths::getLogDir(), 0700);
        logPath = quorvin::paths::getLogDir() + "/install_update.log";
    }
    // The script waits for this process to end before it moves the folder. By default that is this
    // program itself.
    const int pid = target.waitForPid > 0 ? target.waitForPid : static_cast<int>(::getpid());
    std::vector<std::string> args{"/bin/bash"};
    // Gives "/bin/bash -c TEXT install_update.sh ..." for the prompt, and "/bin/bash PATH ..."
    // without it.
    if (!prompt.empty()) args.insert(args.end(), {"-c", installScriptText()});
    args.push_back(script);
    // The script tests for --dry-run first and then --admin, so the two must be added in this
    // order.
    if (target.dryRun) args.push_back("--dry-run");
    if (!prompt.empty()) args.push_back("--admin");
    // The same order as LOG PID STAGE INSTALL_DIR RELAUNCH in the script; a change here needs one
    // there.
    for (const std::string& a : {logPath, std::to_string(pid), stage, target.installDir, target.relaunchPath})
        args.push_back(a);
    if (!prompt.empty()) {
        // Run as root, the script starts the new program as this user on this display.
        args.push_back(environmentOr("DISPLAY", ""));
        args.push_back(environmentOr("XAUTHORITY", ""));
        // The staged tree sits in this user's folder: root installs a copy of its own, and only
        // when that copy is the tree that was verified.
        args.push_back(digest);
        // Inserted last, in front of /bin/bash, so pkexec runs bash with all the arguments
        // collected so far.
        args.insert(args.begin(), prompt);
        Logger::log(LogLevel::Basic, "Updater",
                    "Install folder %s is not writable, requesting administrator privileges (%s)",
                    target.installDir.c_str(), prompt.c_str());
        // The prompt's run returns once the script went on in the background; a refusal (126),
        // a failed authentication (127) or anything else not 0 leaves the program running.
        const int status = spawnDetached(args, true);
        // Any other status counts as a cancelled prompt for the user; the number itself goes only
        // to the log.
        if (status != 0) {
            Logger::log(LogLevel::Basic, "Updater", "Administrator prompt ended with status %d", status);
            core_->failStep(Failure::AdminCancelled);
            return false;
        }
    } else if (spawnDetached(args, false) != 0) {
        core_->failStep(Failure::ScriptNotStarted);
        return false;
    }
    Logger::log(LogLevel::Basic, "Updater", "Install script launched, exiting app...");
    std::function<void()> quit;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // Copied and then called without the lock, since the handler may tear down this object,
        // and the destructor takes the same mutex.
        quit = core_->quit;
    }
    if (quit) quit();
    return true;
}

// The failure fields keep their values from the last failure; a later success does not clear them.
// They describe the present only while state() is Error.
AutoUpdater::CheckFailure AutoUpdater::checkFailure() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->checkFailure;
}

int32_t AutoUpdater::checkFailureStatus() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->checkFailureStatus;
}

AutoUpdater::Failure AutoUpdater::failure() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->failure;
}

std::string AutoUpdater::failureDetail() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->failureDetail;
}

int32_t AutoUpdater::state() const { return core_->state.load(); }
int32_t AutoUpdater::downloadPercent() const { return core_->percent.load(); }

std::string AutoUpdater::errorMessage() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->errorText;
}

// Returns a copy, so the caller's values stay the same when a later check replaces the offer.
AutoUpdater::UpdateInfo AutoUpdater::updateInfo() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->info;
}

std::string AutoUpdater::downloadedPath() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->downloadedPath;
}

AutoUpdater::InstallTarget AutoUpdater::installTargetOfRunningProgram() {
    InstallTarget t;
    std::error_code ec;
    // Reading the link gives the program's real location, however it was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // The empty target makes installUpdate stop with InstallFolderUnknown.
    if (ec || exe.empty()) return t;
    const fs::path dir = exe.parent_path();
    // A program in a bin folder belongs to the tree above it: /opt/viewer/bin/app gives
    // "/opt/viewer" and "bin/app". Otherwise its own folder is the tree: /opt/viewer/app gives
    // "/opt/viewer" and "app".
    if (dir.filename() == "bin") {
        t.installDir = dir.parent_path().string();
        t.relaunchPath = "bin/" + exe.filename().string();
    } else {
        t.installDir = dir.string();
        t.relaunchPath = exe.filename().string();
    }
    return t;
}
