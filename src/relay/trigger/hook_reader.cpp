#include "relay/trigger/hook_reader.hpp"

#include "relay/json/handler.hpp"

namespace relay::trigger {

namespace {

// What the parser's events leave of a body: the last "hook" and "id" members
// of a top-level object, each a string or a mark that it was something else.
class HookHandler : public json::HandlerBase {
public:
    struct Member {
        bool present = false;
        std::optional<std::string> text; // set when the member is a string
    };

    Member hook;
    Member id;

    std::size_t held() const { return current_.size() + member_bytes(hook) + member_bytes(id); }

    bool on_object_begin(error_code&) {
        if (depth_ == 0) {
            top_is_object_ = true;
        }
        value_start();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        value_start();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        key_part(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        key_part(s);
        target_ = nullptr;
        if (depth_ == 1 && top_is_object_ && !key_too_long_) {
            if (key_ == "hook") {
                target_ = &hook;
            } else if (key_ == "id") {
                target_ = &id;
            }
        }
        key_.clear();
        key_too_long_ = false;
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (target_ != nullptr) {
            current_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (target_ != nullptr) {
            current_.append(s.data(), s.size());
            *target_ = Member{true, std::exchange(current_, {})};
            target_ = nullptr;
        }
        return true;
    }

    bool on_int64(std::int64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_double(double, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_bool(bool, error_code&) {
        value_start();
        return true;
    }
    bool on_null(error_code&) {
        value_start();
        return true;
    }

private:
    static std::size_t member_bytes(const Member& member) {
        return member.text ? member.text->size() : 0;
    }

    // Only "hook" and "id" matter, so a longer key is not kept.
    void key_part(string_view s) {
        if (key_.size() + s.size() > 4) {
            key_too_long_ = true;
            return;
        }
        key_.append(s.data(), s.size());
    }

    // A value that is not a string ends the member it belongs to.
    void value_start() {
        if (target_ != nullptr) {
            *target_ = Member{true, std::nullopt};
            target_ = nullptr;
        }
    }

    bool on_number(string_view rest, error_code& ec) {
        if (!finish_number(rest, ec)) {
            return false;
        }
        value_start();
        return true;
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    std::string key_;
    bool key_too_long_ = false;
    Member* target_ = nullptr;
    std::string current_;
};

std::optional<std::string> hook_id_of(const HookHandler& handler) {
    const auto& candidate = handler.hook.present ? handler.hook : handler.id;
    if (!candidate.text || candidate.text->empty()) {
        return std::nullopt;
    }
    return candidate.text;
}

} // namespace

struct HookIdReader::Impl {
    json::PieceParser<HookHandler> parser;
};

HookIdReader::HookIdReader() : impl_(std::make_unique<Impl>()) {}
HookIdReader::~HookIdReader() = default;

void HookIdReader::write(std::string_view piece) {
    impl_->parser.write(piece);
}

std::optional<std::string> HookIdReader::finish() {
    if (!impl_->parser.finish()) {
        return std::nullopt;
    }
    return hook_id_of(impl_->parser.handler());
}

std::size_t HookIdReader::held() const {
    return impl_->parser.handler().held();
}

} // namespace relay::trigger
