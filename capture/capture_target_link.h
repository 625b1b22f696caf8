// The part of a viewer target that leaves the capture engine: its send state and its frame
// sender, shared by the engine and whoever holds the handle (probe, feedback, stats and audio).
// A holder keeps both alive, so removing the target while a holder uses them never frees them.
#pragma once

#include <atomic>
#include <memory>

#include "transport/frame_sender.h"

namespace quorvin {

// Shared by the engine (which owns the target) and any number of host threads holding the
// handle; each member is safe to use from any thread by its own contract. When the engine removes
// the target it stops the sender (joined), closes the socket and clears the destination, then
// sets `removed`: what a holder still does afterwards reaches no viewer, but stays valid until the
// last handle is gone.
struct CaptureTargetLink {
    CaptureTargetLink() = default;
    CaptureTargetLink(const CaptureTargetLink&) = delete;
    CaptureTargetLink& operator=(const CaptureTargetLink&) = delete;

    UdpFecState sendState;
    // Declared after the state it sends with, so it is destroyed (and joined) first.
    AsyncFrameSender sender;
    // Set once, after the sender stopped and the socket closed.
    std::atomic<bool> removed{false};
};

// Null for an unknown capture or target.
using CaptureTargetHandle = std::shared_ptr<CaptureTargetLink>;

}  // namespace quorvin
