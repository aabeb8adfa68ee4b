#pragma once

// The key file a front loads: the current and the previous key in the front's
// own configuration language. Both keys are checked before anything is
// written, and the file is replaced at once, so a missing or mistyped key
// never leaves a front with an empty key (which would accept tickets forged
// under it) or a half-written file.

#include <cstdint>
#include <span>
#include <string>

#include "ticket/options.hpp"

namespace relay::ticket {

// The file's text for two keys of KEY_BYTES bytes each.
std::string front_keys_text(Front front, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> previous);

// Reads both key files and replaces `output` (mode 0600) with the front's key
// file; throws std::runtime_error saying what is wrong, leaving `output` as
// it was.
void write_front_keys(const Options& options);

} // namespace relay::ticket
