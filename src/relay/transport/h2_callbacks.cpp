#include "relay/transport/h2_connection.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace relay::transport::h2 {

nghttp2_session_callbacks* Connection::make_callbacks() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return nullptr;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    return callbacks;
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    auto& self = self_of(user_data);
    if (self.over_budget()) {
        // Backpressure: the client has not taken what it was sent.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    ++self.streams_opened_;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self.streams_[stream->id] = std::move(stream);
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* user_data) {
    // Trailers take no part in the request's headers.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
    }
    auto* stream = self_of(user_data).find(frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) {
        return 0;
    }
    // Counted as the peer is told in SETTINGS_MAX_HEADER_LIST_SIZE.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > H2_MAX_HEADER_LIST_SIZE) {
        return 0;
    }
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
        stream->request.method = std::move(text);
    } else if (key == ":path") {
        stream->request.target = std::move(text);
    } else if (!key.empty() && key.front() != ':') {
        stream->request.headers.push_back({std::string(key), std::move(text)});
    }
    return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
        return 0;
    }
    auto* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) {
        return 0;
    }
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends) {
        stream->request_complete = true;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        stream->header_bytes > H2_MAX_HEADER_LIST_SIZE) {
        stream->dispatched = true;
        self.submit(*stream, http::empty_response(431));
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !ends) {
        // A path that cannot be decoded is refused before the body arrives.
        if (auto refusal = self.router_.answer_before_body(stream->request)) {
            stream->dispatched = true;
            self.submit(*stream, std::move(*refusal));
            return 0;
        }
        stream->request.body_reader = self.router_.body_reader(stream->request);
    }
    if (ends && !stream->dispatched) {
        self.ready_.push_back(stream->id);
    }
    return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t length, void* user_data) {
    auto& self = self_of(user_data);
    auto* stream = self.find(stream_id);
    if (stream == nullptr || stream->dispatched) {
        nghttp2_session_consume(self.session_, stream_id, length);
        return 0;
    }
    auto& request = stream->request;
    request.body_length += length;
    if (request.body_length > BODY_LIMIT) {
        // Answered at once; the rest of the body is dropped.
        request.body_state = http::BodyState::TooLarge;
        request.body_reader.reset();
        self.ready_.push_back(stream_id); // started once, however often it is listed
        nghttp2_session_consume(self.session_, stream_id, length);
        return 0;
    }
    if (request.body_reader) {
        auto kept = request.body_reader->held();
        request.body_reader->write(std::string_view(reinterpret_cast<const char*>(data), length));
        if (request.body_reader->held() > kept && self.over_budget()) {
            self.refuse(*stream, length);
            return 0;
        }
    }
    self.consume(stream_id, length);
    return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    auto* stream = self_of(user_data).find(frame->hd.stream_id);
    if (stream != nullptr && !stream->request_complete) {
        // Answered before the request ended: stop the rest of its body.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                void* user_data) {
    auto& self = self_of(user_data);
    auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end()) {
        return 0;
    }
    auto stream = std::move(found->second);
    self.streams_.erase(found);
    if (stream->abandonment) {
        stream->abandonment->abandon();
    }
    self.release_deferred();
    return 0;
}

int Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    auto& self = self_of(user_data);
    switch (hd->type) {
    case NGHTTP2_HEADERS:
        self.continuations_ = 0;
        break;
    case NGHTTP2_CONTINUATION:
        if (++self.continuations_ > H2_MAX_CONTINUATIONS) {
            return self.calm_down();
        }
        break;
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PRIORITY:
        if (!self.take_control_token()) {
            return self.calm_down();
        }
        break;
    default:
        break;
    }
    return 0;
}

ssize_t Connection::provide_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                          std::size_t length, std::uint32_t* data_flags,
                                          nghttp2_data_source* source, void* user_data) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    auto remaining = stream.response_body.size() - stream.response_offset;
    auto n = std::min(length, remaining);
    std::memcpy(buf, stream.response_body.data() + stream.response_offset, n);
    stream.response_offset += n;
    if (stream.response_offset == stream.response_body.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    self_of(user_data).release_deferred();
    return static_cast<ssize_t>(n);
}

} // namespace relay::transport::h2
