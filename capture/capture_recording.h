// Recording a capture into an MP4 file, as the capture engine's callers reach it. A recording
// belongs to one capture: its frames go to an H.264 encoder of its own (on a worker thread of
// its own, so the capture's tick never waits for the encoder or the disk), its sound comes from
// a second system-audio capture whose PCM tap feeds an AAC encoder, and both go into the MP4
// writer (media/mp4_muxer.h) as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct CaptureRecordingTelemetry {
    bool active = false;
    bool paused = false;
    uint64_t videoFramesCaptured = 0;  // frames handed to the recording's encoder
    uint32_t videoSamplesMuxed = 0;
    uint32_t audioSamplesMuxed = 0;
    int32_t audioToVideoDelayMs = 0;
    uint32_t audioSkippedBeforeKeyframe = 0;
    uint64_t videoFramesDropped = 0;  // frames the encoder or the disk was too slow to take
    bool writeFailed = false;         // a write to the file failed: it is damaged
};

// The recording state of a capture, owned by the capture or (detached) by whoever took it off.
// Destroying it ends the recording and finalises its file.
struct RecordingState;
struct RecordingStateDeleter {
    void operator()(RecordingState* state) const;
};
using RecordingStatePtr = std::unique_ptr<RecordingState, RecordingStateDeleter>;

// The file name actually written: the last path component's extension becomes ".mp4" (one is
// appended when it has none); folders named with a '.' are left as they are.
std::string RecordingFilePath(const std::string& path);

// Why a recording did not start.
enum class RecordingStartFailure {
    None,
    NoCapture,       // no such capture, or it records already
    FileNotCreated,  // the file cannot be created where the path says
    NoVideoEncoder,  // no video encoder could be made (no file is left behind)
    CaptureStopped,  // the capture stopped while the recording started
};

// Starts recording the capture into `path` (its extension fixed as above). False, logged and
// told in `failure`, when it cannot. Waits up to 5 s for the sound capture, with no capture
// lock held.
bool CaptureStartRecording(int captureId, const std::string& path, RecordingStartFailure* failure = nullptr);
bool CaptureIsRecording(int captureId);
// Ends the recording and finalises the file; nothing for a capture that does not record.
void CaptureStopRecording(int captureId);
// All zeros when the capture does not record.
CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int captureId);
// Takes the recording off a capture (a display switch): its file, sound capture and AAC
// encoder stay in the returned state, paused; its video encoder is closed. Null when none.
RecordingStatePtr CaptureDetachRecording(int captureId);
// Puts a detached recording on a capture with a fresh video encoder; the first frame after it
// is a keyframe. Without that capture, or when it records already, the state is destroyed (its
// file finalised). False then, or when no encoder could be made (the recording goes on
// with sound only until it is stopped).
bool CaptureAttachRecording(int captureId, RecordingStatePtr state);
// Last resort of a forced exit: writes the movie box of every recording still open, so no file
// is left unreadable. The recordings take nothing more afterwards.
void CaptureCloseRecordingFiles();
// Finishes every recording in `folder` whose program ended without closing it (killed, crashed,
// power lost), from the journal its muxer kept beside it: the file keeps its name and plays up
// to the journal's last entry, a few seconds before the end. Recordings still running (in this
// or another copy of the program) are left alone. Each outcome is logged; the count completed.
size_t RecoverInterruptedRecordings(const std::string& folder);
