#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace relay::trigger {

// Reads a webhook body as it arrives, piece by piece, and keeps only what the
// hook id needs: the parser's state and the text of the current "hook" or "id"
// member of a top-level object, never the body. It accepts exactly what
// parse_json accepts, and finds the hook id that extract_hook_id finds in it
// ("hook" if present, whatever its type, else "id"; only a non-empty string
// counts; the last of repeated keys decides).
class HookIdReader {
public:
    HookIdReader();
    HookIdReader(const HookIdReader&) = delete;
    HookIdReader& operator=(const HookIdReader&) = delete;
    ~HookIdReader();

    // The next piece of the body. Once the text cannot be JSON, the rest is
    // ignored.
    void write(std::string_view piece);
    // After the last piece: the hook id, or none when the body is not JSON or
    // holds no hook id.
    std::optional<std::string> finish();
    // Bytes of member text held now (the body's own bytes are never kept).
    std::size_t held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace relay::trigger
