#pragma once

// Key files: read one, or make a new one that only its owner may read.

#include <cstdint>
#include <string>
#include <vector>

namespace relay::ticket {

// The key in `path`; throws std::runtime_error saying what is wrong.
std::vector<std::uint8_t> read_key_file(const std::string& path);

// A new random key written to `path` (created, mode 0600; an existing file is
// left alone); throws std::runtime_error saying what is wrong.
void write_new_key_file(const std::string& path);

// Replaces `path` with `text` at once (a new file of mode 0600 beside it,
// written and synced, then renamed over it); throws std::runtime_error saying
// what is wrong, leaving `path` as it was.
void replace_private_file(const std::string& path, const std::string& text);

} // namespace relay::ticket
