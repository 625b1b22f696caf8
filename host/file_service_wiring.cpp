// How the host's file service reaches the session table: the permission of a session, and
// sends on its "file-transfer" channel under the table lock.
#include "host/host_controller.h"

#include "signaling/datachannel_manager.h"

quorvin::filetransfer::HostFileService::Hooks HostController::fileServiceHooks() {
    quorvin::filetransfer::HostFileService::Hooks h;
    h.permission = [this](const std::string& sessionId) -> std::optional<bool> {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return std::nullopt;
        return session->fileTransferEnabled.load();
    };
    h.send = [this](const std::string& sessionId, const json& message) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session || !session->channels) return false;
        session->channels->sendFileMessage(message);
        return true;
    };
    // The table lock is held across the header and its chunk, so two downloads of one session
    // never split a pair on the ordered channel.
    h.sendPair = [this](const std::string& sessionId, const json& header, const std::byte* data, size_t length) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session || !session->channels) return false;
        session->channels->sendFileMessage(header);
        session->channels->sendFileData(data, length);
        return true;
    };
    h.bufferedAmount = [this](const std::string& sessionId) -> std::optional<size_t> {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session || !session->channels) return std::nullopt;
        return session->channels->fileBufferedAmount();
    };
    // The file channel's lines count against the one budget of each session's channels.
    h.logBudget = logBudget_;
    return h;
}
