// The texts the user reads when a connection to another device fails or ends, when that device
// changes what the viewer may do, and when the program cannot keep its files, each in both
// interface languages (0 Turkish, 1 English). The connecting dialog and the connection window
// take them from here, so both say the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/recording_report.h"

namespace quorvin::Strings {

// Why a session ended, for the engine's end reason ("peer-disconnected", "peer-closed",
// "datachannel-close", "session-expired", "webrtc-failed", "webrtc-disconnected",
// "reconnect-failed", "peer-stalled": the host took nothing of what was sent to it for too
// long). A reason it does not know reads as a lost connection.
std::string sessionEnded(const std::string& reason, int32_t lang);
// True for the reasons the engine gives when a session ends (not errors of the connection set-up).
bool isSessionEndReason(const std::string& reason);

// What the engine's error text means to the user, for the texts it knows: the signaling
// server's reasons ("host-offline", "room-not-found", "rate-limited"), "Connection rejected"
// when the host's user declined, and the end reasons. None for any other text.
std::optional<std::string> knownFailure(const std::string& reason, int32_t lang);
// Why a connection attempt failed: the known text, or a general failure text naming the reason.
std::string connectionFailed(const std::string& reason, int32_t lang);
// The host never answered within the connecting dialog's time.
std::string connectionTimedOut(int32_t lang);
// The connecting dialog's heading once the attempt is over, and after a rejected password, and
// its button that closes it then.
std::string connectingFailedHeading(int32_t lang);
std::string passwordRejectedHeading(int32_t lang);
std::string closeButton(int32_t lang);

// The host's own error reports ("Unknown error", "Reconnect failed", the server's reasons) in
// the language; a text it does not know as it came.
std::string hostErrorText(const std::string& text, int32_t lang);

// The error sheet's heading and its one button.
std::string connectionErrorTitle(int32_t lang);
// The heading over why a session ended: a host that ended it on purpose is no error.
std::string sessionEndedTitle(const std::string& reason, int32_t lang);
// True for the end reasons that mean the host (or its user) ended the session on purpose.
bool isDeliberateEnd(const std::string& reason);
std::string okButton(int32_t lang);

// The host has fallen silent and the session waits for it: the notice's heading and its text.
std::string reconnectingTitle(int32_t lang);
std::string reconnectingDetail(int32_t lang);
// The host's picture arrives sealed in a way this viewer cannot open: the route is rebuilt.
std::string mediaUnsecuredTitle(int32_t lang);
std::string mediaUnsecuredDetail(int32_t lang);

// The host turned the viewer's control of its mouse and keyboard off, or on again.
std::string remoteInputRevoked(int32_t lang);
std::string remoteInputGranted(int32_t lang);

// What an extra-display window shows while the host holds its picture back.
std::string videoPausedByHost(int32_t lang);

// The main window's notice for an automatic recording that did not start: why, and on a second
// line the folder it was to go to ("~" for the home folder). Empty for one that started.
std::string recordingNotice(const RecordingReport& report, int32_t lang);

// The main window's notice for a set of storage notices (StorageNotice bits): a line for a damaged
// settings file, lines for an unreadable or damaged address book or history, and a line for what
// cannot be saved, "\n" between them.
std::string storageNotice(uint32_t kinds, int32_t lang);

// The saved devices when addressbook.json is there and cannot be read: the page's heading and
// text in place of "No saved devices", and the line beside its title while it still shows
// devices; the same for the recent connections and the session log.
std::string addressBookUnreadableHeading(int32_t lang);
std::string addressBookUnreadableDetail(int32_t lang);
std::string addressBookUnreadableLine(int32_t lang);
std::string historyUnreadableHeading(int32_t lang);
std::string historyUnreadableDetail(int32_t lang);
std::string historyUnreadableLine(int32_t lang);

// The device dialog's word on a Save that kept nothing: no name, a code that is not nine digits
// long (`digits` were entered), a book whose file cannot be read, or one that could not be
// written.
std::string deviceNameMissing(int32_t lang);
std::string deviceCodeNotNineDigits(size_t digits, int32_t lang);
std::string deviceNotSavedUnreadable(int32_t lang);
std::string deviceNotSaved(int32_t lang);

// The Session log's duration cell while the connection runs, and while it is being set up.
std::string sessionRunning(int32_t lang);
std::string sessionConnecting(int32_t lang);

// The file-transfer window: a transfer the user stopped, a conflict answered "Don't copy", a
// transfer the host stopped, and the notice when the host turns file transfer off.
std::string FTCancelled(int32_t lang);
std::string FTConflictSkipped(int32_t lang);
std::string FTCancelledByRemote(int32_t lang);
std::string fileTransferRevokedTitle(int32_t lang);
std::string fileTransferRevokedDetail(int32_t lang);

}  // namespace quorvin::Strings
