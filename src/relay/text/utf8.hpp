#pragma once

#include <cstddef>
#include <string_view>

namespace relay::text {

struct Utf8Unit {
    std::size_t length;
    bool valid;
};

// The sequence at the start of non-empty `bytes`, strictly decoded (no overlongs,
// surrogates or code points past U+10FFFF). An invalid unit is the maximal
// ill-formed prefix, so lossy display replaces it with exactly one U+FFFD.
Utf8Unit next_utf8_unit(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

} // namespace relay::text
