// The host's end of the "file-transfer" data channel: what it answers to a viewer's file
// messages and does with upload chunks.
//
// NOT YET WIRED: browsing, downloads and uploads have not landed. Until they do, every message
// is refused: with "file-transfer-denied" while the session's file transfer is off, otherwise as
// an unknown message (logged, no answer). Upload chunks are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::filetransfer {

// One upload being received on the host.
struct HostIncomingFile {
    std::string transferId;
    std::string fileName;
    std::string targetPath;
    uint64_t expectedBytes = 0;
    uint64_t receivedBytes = 0;
};

// Sends a reply on the session's "file-transfer" channel.
using FileReply = std::function<void(const nlohmann::json&)>;

// Handles one JSON message of the session's "file-transfer" channel.
void handleHostFileMessage(const std::string& sessionId, const nlohmann::json& message, bool fileTransferEnabled,
                           const FileReply& reply);
// Handles one binary chunk; returns the bytes written (0 while uploads are not wired).
size_t handleHostFileChunk(const std::string& sessionId, const std::vector<std::byte>& chunk);

}  // namespace quorvin::filetransfer
