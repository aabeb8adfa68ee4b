#include "relay/transport/h2_connection.hpp"

#include <algorithm>

namespace relay::transport::h2 {

HeldBytes Connection::held() const {
    constexpr std::size_t SHARE = H2_CONNECTION_HOLD_LIMIT / H2_MAX_CONCURRENT_STREAMS;
    HeldBytes held;
    for (const auto& [id, stream] : streams_) {
        auto unsent = stream->response_body.size() - stream->response_offset;
        auto body = stream->request.body_reader ? stream->request.body_reader->held() : 0;
        held.counted += std::min(unsent, SHARE) + body;
        held.answers += unsent;
        held.total += unsent + body;
    }
    return held;
}

bool Connection::over_budget() {
    auto now = held();
    peak_held_ = std::max(peak_held_, now.total);
    return now.counted > H2_CONNECTION_HOLD_LIMIT ||
           now.answers > H2_CONNECTION_HOLD_LIMIT + WS_MESSAGE_LIMIT;
}

void Connection::consume(std::int32_t stream_id, std::size_t length) {
    auto* stream = find(stream_id);
    if (stream != nullptr && over_budget()) {
        stream->unconsumed += length;
        deferred_ += length;
        return;
    }
    release_deferred();
    nghttp2_session_consume(session_, stream_id, length);
}

void Connection::release_deferred() {
    if (deferred_ == 0 || closed_ || over_budget()) {
        return;
    }
    for (auto& [id, stream] : streams_) {
        if (stream->unconsumed != 0) {
            nghttp2_session_consume(session_, id, stream->unconsumed);
            deferred_ -= stream->unconsumed;
            stream->unconsumed = 0;
        }
    }
    // What is left belongs to streams that have closed since.
    if (deferred_ != 0) {
        nghttp2_session_consume_connection(session_, deferred_);
        deferred_ = 0;
    }
}

// RST_STREAM with REFUSED_STREAM rather than an answer: no handler has seen
// the request, which is what that code tells the client (it had no effect
// and may be sent again), and it is what a stream opened while the
// connection is over budget gets. A status would misstate the case: 413 is
// for a body over BODY_LIMIT, which this one is not, and a trigger's 503
// says that its room has no client. The other streams go on.
void Connection::refuse(Stream& stream, std::size_t length) {
    stream.dispatched = true; // the rest of its body is dropped as it comes
    stream.request.body_reader.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
    nghttp2_session_consume(session_, stream.id, stream.unconsumed + length);
    deferred_ -= stream.unconsumed;
    stream.unconsumed = 0;
    release_deferred();
}

bool Connection::take_control_token() {
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed = now - refilled_;
    refilled_ = now;
    control_tokens_ = std::min<double>(H2_CONTROL_FRAME_BURST,
                                       control_tokens_ + elapsed.count() * H2_CONTROL_FRAME_RATE);
    if (control_tokens_ < 1.0) {
        return false;
    }
    control_tokens_ -= 1.0;
    return true;
}

// Ends the connection with GOAWAY ENHANCE_YOUR_CALM: the library sends it,
// and no input after the current slice is parsed.
int Connection::calm_down() {
    calm_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
}

} // namespace relay::transport::h2
