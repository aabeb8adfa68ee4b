#include "relay/json/rewrite.hpp"

#include "relay/json/escape.hpp"
#include "relay/json/handler.hpp"
#include "relay/json/write.hpp"
#include "relay/limits.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace relay::json {

namespace {

// Writes the canonical text while the parser reads, without a tree of values:
// everything is written as it comes, members in input order; objects whose
// keys were not strictly ascending are noted, and their members are put in key
// order (the last of equal keys kept) in one pass at the end. Alongside,
// it keeps the outline: the members of a top-level object that `keys` name.
class Rewriter : public HandlerBase {
public:
    // The written text is usually no longer than the input (it loses the
    // whitespace), so room for the input's size is made once.
    Rewriter(bool writing, std::size_t input_size, OutlineKeys keys)
        : writing_(writing), keys_(keys) {
        if (writing_) {
            out_.reserve(input_size);
        }
    }

    std::string take_text() {
        if (reordered_.empty()) {
            return std::move(out_);
        }
        std::sort(reordered_.begin(), reordered_.end(),
                  [](const Reordered& a, const Reordered& b) { return a.start < b.start; });
        std::string text;
        text.reserve(out_.size());
        emit(text, 0, static_cast<std::uint32_t>(out_.size()));
        return text;
    }
    Value take_outline() { return top_is_object_ ? Value(std::move(outline_)) : Value(); }

    bool on_array_begin(error_code&) {
        open(false);
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        close();
        return true;
    }
    bool on_object_begin(error_code&) {
        open(true);
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        close();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        string_piece(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        string_piece(s);
        in_string_ = false;
        put('"');
        if (string_target_.into != nullptr) {
            record(std::exchange(string_target_, {}), Value(std::exchange(captured_, {})));
        }
        end_value();
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        Frame& frame = stack_.back();
        target_ = target_of(frame, key_);
        if (writing_) {
            if (frame.count > 0) {
                out_.push_back(',');
            }
            Member member{static_cast<std::uint32_t>(frame.keys.size()),
                          static_cast<std::uint32_t>(key_.size()),
                          static_cast<std::uint32_t>(out_.size()), 0};
            if (!frame.members.empty() && frame.ordered) {
                const Member& previous = frame.members.back();
                frame.ordered = frame.key(previous) < std::string_view(key_);
            }
            frame.keys += key_;
            frame.members.push_back(member);
            append_quoted(out_, key_);
            out_.push_back(':');
        }
        ++frame.count;
        key_.clear();
        return true;
    }

    bool on_int64(std::int64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_uint64(std::uint64_t, string_view s, error_code& ec) { return on_number(s, ec); }
    bool on_double(double, string_view s, error_code& ec) { return on_number(s, ec); }

    bool on_bool(bool b, error_code&) {
        scalar(Value(b));
        return true;
    }
    bool on_null(error_code&) {
        scalar(Value());
        return true;
    }

private:
    // Where in the outline the value being read goes: the member `name` of
    // `into` (none when `into` is null), and for an object, which of its own
    // members are kept.
    struct Target {
        Object* into = nullptr;
        std::string_view name;
        std::span<const std::string_view> members;
    };

    struct Member {
        std::uint32_t key_offset;
        std::uint32_t key_size;
        std::uint32_t text_begin; // the member's key, in out_
        std::uint32_t text_end;   // just after its value
    };

    struct Span {
        std::uint32_t begin;
        std::uint32_t end;
    };

    // An object whose members were not in key order: where it is in out_
    // ("{" to just after "}") and its members' texts in key order.
    struct Reordered {
        std::uint32_t start;
        std::uint32_t end;
        std::vector<Span> members;
    };

    struct Frame {
        bool object = false;
        // Where this object's kept members go (none: this container's
        // members are not outlined), and which they are: named by the keys
        // at the top level, by a kept member's own names below it.
        Object* outline = nullptr;
        OutlineKeys outline_top;
        std::span<const std::string_view> outline_names;
        std::size_t start = 0; // where the container's text begins in out_
        std::size_t count = 0;
        bool ordered = true; // keys so far strictly ascending
        std::string keys;    // the members' keys, as read, one after another
        std::vector<Member> members;

        std::string_view key(const Member& m) const {
            return std::string_view(keys).substr(m.key_offset, m.key_size);
        }
    };

    static Target target_of(const Frame& frame, std::string_view key) {
        if (frame.outline == nullptr) {
            return {};
        }
        for (const auto& member : frame.outline_top) {
            if (member.name == key) {
                return {frame.outline, member.name, member.members};
            }
        }
        for (auto name : frame.outline_names) {
            if (name == key) {
                return {frame.outline, name, {}};
            }
        }
        return {};
    }

    // A later member of the same name replaces an earlier one, as in a value.
    static Value& record(const Target& target, Value value) {
        Value& kept = (*target.into)[std::string(target.name)];
        kept = std::move(value);
        return kept;
    }

    void put(char c) {
        if (writing_) {
            out_.push_back(c);
        }
    }

    // Before a value: the comma between array elements (an object's comma
    // and key were written with the key). Returns the outline member the
    // value goes to.
    Target begin_value() {
        if (!stack_.empty() && !stack_.back().object) {
            if (stack_.back().count++ > 0) {
                put(',');
            }
        }
        return std::exchange(target_, {});
    }

    // After a value: an object member's text ends here.
    void end_value() {
        if (writing_ && !stack_.empty() && stack_.back().object) {
            stack_.back().members.back().text_end = static_cast<std::uint32_t>(out_.size());
        }
    }

    void scalar(Value value) {
        Target target = begin_value();
        if (writing_) {
            detail::write_scalar(out_, value);
        }
        if (target.into != nullptr) {
            record(target, std::move(value));
        }
        end_value();
    }

    void string_piece(string_view s) {
        if (!in_string_) {
            in_string_ = true;
            string_target_ = begin_value();
            put('"');
        }
        if (writing_) {
            append_escaped(out_, s);
        }
        if (string_target_.into != nullptr) {
            captured_.append(s.data(), s.size());
        }
    }

    bool on_number(string_view rest, error_code& ec) {
        std::optional<Value> number = finish_number(rest, ec);
        if (number) {
            scalar(std::move(*number));
        }
        return number.has_value();
    }

    void open(bool object) {
        Target target = begin_value();
        Frame frame;
        frame.object = object;
        frame.start = out_.size();
        if (stack_.empty() && object) {
            top_is_object_ = true;
            frame.outline = &outline_;
            frame.outline_top = keys_;
        }
        // Containers are outlined as empty ones of their kind; an object
        // whose own members are kept gets them as they are read.
        if (target.into != nullptr) {
            Value& kept = record(target, object ? Value(Object{}) : Value(Array{}));
            if (object && !target.members.empty()) {
                frame.outline = std::get_if<Object>(&kept.data);
                frame.outline_names = target.members;
            }
        }
        put(object ? '{' : '[');
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (writing_) {
            out_.push_back(frame.object ? '}' : ']');
            if (frame.object && !frame.ordered) {
                note_key_order(frame);
            }
        }
        end_value();
    }

    // Notes where the object's members go in key order (the last of equal
    // keys kept); the text is put in that order once, when the document is
    // done, so nested objects out of order cost no copying per level.
    void note_key_order(const Frame& frame) {
        std::vector<std::uint32_t> order(frame.members.size());
        std::iota(order.begin(), order.end(), 0U);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return frame.key(frame.members[a]) < frame.key(frame.members[b]);
        });
        Reordered object{
            static_cast<std::uint32_t>(frame.start), static_cast<std::uint32_t>(out_.size()), {}};
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Member& member = frame.members[order[i]];
            if (i + 1 < order.size() &&
                frame.key(member) == frame.key(frame.members[order[i + 1]])) {
                continue; // a later member of the same key follows
            }
            object.members.push_back(Span{member.text_begin, member.text_end});
        }
        reordered_.push_back(std::move(object));
    }

    // Copies out_[begin, end) into `text`, each reordered object in it with
    // its members in key order.
    void emit(std::string& text, std::uint32_t begin, std::uint32_t end) const {
        auto next = [&](std::uint32_t from) {
            return std::lower_bound(
                reordered_.begin(), reordered_.end(), from,
                [](const Reordered& r, std::uint32_t at) { return r.start < at; });
        };
        for (auto it = next(begin); begin < end; it = next(begin)) {
            if (it == reordered_.end() || it->start >= end) {
                text.append(out_, begin, end - begin);
                return;
            }
            text.append(out_, begin, it->start - begin);
            text.push_back('{');
            for (std::size_t i = 0; i < it->members.size(); ++i) {
                if (i > 0) {
                    text.push_back(',');
                }
                emit(text, it->members[i].begin, it->members[i].end);
            }
            text.push_back('}');
            begin = it->end;
        }
    }

    bool writing_;
    OutlineKeys keys_;
    std::string out_;
    std::vector<Frame> stack_;
    std::string key_;
    bool in_string_ = false;
    Target string_target_;
    std::string captured_;
    Target target_;
    bool top_is_object_ = false;
    Object outline_;
    std::vector<Reordered> reordered_;
};

std::optional<Rewriter> read(std::string_view bytes, bool writing, OutlineKeys keys) {
    if (bytes.size() > JSON_REWRITE_MAX_INPUT) {
        return std::nullopt;
    }
    return detail::parse_with<Rewriter>(bytes, writing, bytes.size(), keys);
}

} // namespace

std::optional<Rewritten> rewrite_json(std::string_view bytes, OutlineKeys keys) {
    auto rewriter = read(bytes, true, keys);
    if (!rewriter) {
        return std::nullopt;
    }
    return Rewritten{rewriter->take_text(), rewriter->take_outline()};
}

std::optional<Value> outline_json(std::string_view bytes, OutlineKeys keys) {
    auto rewriter = read(bytes, false, keys);
    if (!rewriter) {
        return std::nullopt;
    }
    return rewriter->take_outline();
}

} // namespace relay::json
