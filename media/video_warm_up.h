// One small encode and decode at start-up, so that the first session does not pay for what the
// codecs set up once per process (their tables, the libraries' first pages) on its way to the
// first picture.
#pragma once

#include <string>

namespace quorvin::media {

// Encodes one small keyframe with the installed encoder and decodes it with the installed
// platform decoder. Blocks for as long as that takes; safe from any thread, touches no session.
// False with `failure` set when a step refused (a session would then fail the same way).
bool warmUpVideoCodecs(std::string* failure = nullptr);

}  // namespace quorvin::media
