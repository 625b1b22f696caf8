// The process-wide updater: asks the update server for a newer build on the stable channel (and
// the beta channel when asked to), downloads the package, accepts it only when its signed
// manifest verifies against the program's update key and its build is newer than the running
// one, and installs the verified tree in place of the program's install folder.
//
// Every state change is reported through one callback, on whatever thread made the change; the
// callback must hop to the main queue itself. Network work runs on the dispatch layer's global
// queue; each task keeps the updater's shared state alive, so destroying the updater while a
// task runs is safe: the task finishes its change on the kept state and reports nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AutoUpdater {
public:
    enum State : int32_t {
        Idle = 0,
        Checking = 1,
        Available = 2,
        Downloading = 3,
        Downloaded = 4,
        Installing = 5,
        Error = 6,
        UpToDate = 7,
    };

    // Why a check found nothing to offer, so the user reads what happened: no answer at all, a
    // server without an update service (404), another error status, or an answer that is not
    // the update service's (not JSON, keys of the wrong type, empty).
    enum class CheckFailure : int32_t {
        None = 0,
        Unreachable,
        NoUpdateService,
        ServerError,
        AnswerNotUnderstood,
    };

    // Why a download or an install failed, so the user reads it in their language; the English
    // text of errorMessage() and the log stay as they were. The detail is what the text names:
    // the HTTP status, a path, the build a refused package carries.
    enum class Failure : int32_t {
        None = 0,
        InvalidVersion,            // the offer's version text cannot name a package file
        InvalidDownloadUrl,
        DownloadFailed,            // detail: the HTTP status, "0" without an answer
        CannotWriteFile,           // detail: the path
        HashMismatch,
        SignatureCheckFailed,      // the package is not one the program's update key vouches for
        PackageNotNewer,           // detail: the build the signed package carries
        InstallFolderUnknown,
        InstallFolderMissing,      // detail: the folder
        InstallFolderNotWritable,  // detail: the folder (and no administrator prompt)
        UpdateLacksProgram,        // detail: the program's path in the update
        ScriptNotWritten,
        ScriptNotStarted,
        AdminCancelled,
    };

    struct UpdateInfo {
        std::string version;
        int32_t buildNumber = 0;
        int64_t fileSize = 0;
        std::string fileHash;
        bool mandatory = false;
        int32_t minBuild = 0;
        std::string downloadUrl;
        std::string releaseTitle;
        std::string releaseBody;
    };

    // Where a verified update goes and how the installer is started; the program fills it from
    // the running executable, tests point it at private folders.
    struct InstallTarget {
        std::string installDir;    // the folder the update replaces
        std::string relaunchPath;  // the program to start afterwards, relative to installDir
        std::string scriptDir;     // where the install script is written (default: the cache folder)
        std::string logPath;       // the install script's output (default: the log folder)
        // The process the script waits for before it replaces the folder (default: this one).
        int waitForPid = 0;
        // Tests: the script is given --dry-run and prints its arguments instead of installing.
        bool dryRun = false;
        // Whether this user may replace the install folder (null: the folder and its parent are
        // writable to this process). A folder it may not replace goes through the desktop's
        // administrator prompt (pkexec on PATH), when there is one.
        std::function<bool(const std::string& installDir)> writable;
    };

    AutoUpdater();
    ~AutoUpdater();
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    void configure(const std::string& host, const std::string& port, int build, const std::string& channel);
    void setBetaChannel(bool on);
    // Invoked after every state change and every change of the download percent; may be empty.
    void setStateCallback(std::function<void()> callback);
    // The Ed25519 public key (PEM) packages must be signed with. Without one every package is
    // refused.
    void setTrustedPublicKey(std::string pem);
    void setCacheDir(std::string dir);  // default: the per-user update cache
    void setInstallTarget(InstallTarget target);
    // Called on the installing thread once the install script runs: the program's orderly
    // shutdown, after which the script replaces the folder. Without one the updater only
    // launches the script.
    void setQuitHandler(std::function<void()> quit);

    // Starts a check in states 0, 6 and 7. In state 4 the verified package waiting to be
    // installed (the user answered "Later") is announced again through the callback, so the
    // program offers it once more; nothing otherwise. Returns at once.
    void checkForUpdates();
    // Arms one check `delayMs` from now (on the dispatch clock) unless stopped first; with 0 or
    // less only the flag is set.
    void startAutoCheck(int delayMs);
    void stopAutoCheck();
    bool autoCheckEnabled() const;

    // Starts the download in state 2; nothing otherwise. Returns at once.
    void downloadUpdate();
    // Launches the installer for the verified package; false (nothing done) without one.
    bool installUpdate();

    int32_t state() const;
    int32_t downloadPercent() const;
    std::string errorMessage() const;
    // What the last check that failed met (None once any other error or state replaced it), and
    // the HTTP status of a ServerError.
    CheckFailure checkFailure() const;
    int32_t checkFailureStatus() const;
    // What the last download or install that failed met, and its detail (None and "" once any
    // other error replaced it).
    Failure failure() const;
    std::string failureDetail() const;
    UpdateInfo updateInfo() const;
    // The folder of the verified, extracted package (empty until state 4).
    std::string downloadedPath() const;

    // The address scheme rule shared with the rest of the program's server traffic.
    static std::string urlFor(const std::string& host, const std::string& port, const std::string& path);
    // The install script's fixed text; every path reaches it as a positional argument.
    static const char* installScriptText();
    // The program's own install folder and relaunch path, from the running executable: the
    // folder above "bin" when the program lives in a "bin" folder, else its own folder.
    static InstallTarget installTargetOfRunningProgram();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The one updater, created by the main view; null when none exists. Main thread only.
extern std::unique_ptr<AutoUpdater> g_updater;
