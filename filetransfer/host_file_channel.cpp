#include "filetransfer/host_file_channel.h"

#include "base/logger.h"

namespace quorvin::filetransfer {

void handleHostFileMessage(const std::string& sessionId, const nlohmann::json& message, bool fileTransferEnabled,
                           const FileReply& reply) {
    std::string type;
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    if (!fileTransferEnabled) {
        Logger::log(LogLevel::Basic, "Host", "File channel [%s] denied: %s (file-transfer disabled)", sessionId.c_str(), type.c_str());
        nlohmann::json denied{{"type", "file-transfer-denied"}, {"origType", type}, {"reason", "file-transfer-not-allowed"}};
        if (message.is_object() && message.contains("requestId")) denied["requestId"] = message["requestId"];
        if (reply) reply(denied);
        return;
    }
    Logger::log(LogLevel::Basic, "Host", "File channel [%s] unknown msg: %s", sessionId.c_str(), type.c_str());
}

size_t handleHostFileChunk(const std::string&, const std::vector<std::byte>&) { return 0; }

}  // namespace quorvin::filetransfer
