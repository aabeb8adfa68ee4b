#include "relay/transport/h2_session.hpp"

#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <malloc.h>
#include <memory>
#include <unordered_map>
#include <vector>

namespace relay::transport {

namespace {

constexpr std::size_t READ_CHUNK = 65536;
// Input is handed to the library in slices of this size, and the worker is
// yielded between them: a connection that sends a large batch at once holds
// its worker for one slice at a time, and nothing after the slice in which a
// connection was ended is parsed.
constexpr std::size_t INPUT_SLICE = 16384;
constexpr std::size_t WRITE_BATCH = 65536;
constexpr std::size_t TRIM_AFTER_HOLDING = 1 << 20;
constexpr std::size_t TRIM_AFTER_STREAMS = 64;

// One request stream. The handler owns its Request; the stream keeps what
// nghttp2 reads from until the stream closes (the response body).
struct Stream {
    std::int32_t id = 0;
    http::Request request;
    std::size_t header_bytes = 0;
    bool dispatched = false;
    bool request_complete = false;
    std::string response_body;
    std::size_t response_offset = 0;
    std::shared_ptr<http::Abandonment> abandonment;
    std::size_t unconsumed = 0; // body bytes received but not yet acknowledged
};

// One HTTP/2 connection. Every member runs on the connection's executor (one
// thread runs it), so the nghttp2 session is never touched concurrently.
// nghttp2 callbacks are thin trampolines into the members; the session is
// driven only from run() and write_loop(), never from inside a callback.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(tcp::socket socket, const router::Router& router)
        : socket_(std::move(socket)), router_(router) {}
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;
    ~H2Connection() {
        if (session_ != nullptr) {
            nghttp2_session_del(session_);
        }
        // What a connection with much text kept, or many streams, freed in
        // pieces the allocator would otherwise keep goes back to the system.
        if (peak_held_ > TRIM_AFTER_HOLDING || streams_opened_ >= TRIM_AFTER_STREAMS) {
            ::malloc_trim(0);
        }
    }

    asio::awaitable<void> run(boost::beast::flat_buffer initial);

private:
    bool start_session();
    asio::awaitable<bool> receive(const std::uint8_t* data, std::size_t size);
    void start_ready_handlers();
    void flush();
    asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
    void close();

    void dispatch(Stream& stream);
    static asio::awaitable<void> handle(std::shared_ptr<H2Connection> self, std::int32_t id,
                                        http::Request request);
    void submit(Stream& stream, http::Response response);

    Stream* find(std::int32_t id) {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second.get();
    }

    // What the connection holds for its client: answers not yet taken and
    // text kept from unfinished bodies. Each stream's answer counts only up
    // to its fair share of the bound: one large answer that the client takes
    // slowly (a trigger's may be 32 MiB) must not stall the connection's
    // other streams. The answers' whole size is bounded on its own, at one
    // largest answer above the bound.
    struct HeldBytes {
        std::size_t counted = 0;
        std::size_t answers = 0;
        std::size_t total = 0;
    };
    HeldBytes held() const;
    bool over_budget() {
        auto now = held();
        peak_held_ = std::max(peak_held_, now.total);
        return now.counted > H2_CONNECTION_HOLD_LIMIT ||
               now.answers > H2_CONNECTION_HOLD_LIMIT + WS_MESSAGE_LIMIT;
    }
    // Body data received while over budget is acknowledged only once the
    // connection is back under it: the client's windows close meanwhile.
    // Only answers the client has yet to take keep it over budget: text kept
    // from a body never does (see refuse()), since that body could not then
    // finish with the windows closed, and nothing else would release it.
    void consume(std::int32_t stream_id, std::size_t length);
    void release_deferred();
    // Resets a stream whose body text took the connection over budget, drops
    // that text and acknowledges what the stream was sent (`length`: the
    // piece just received).
    void refuse(Stream& stream, std::size_t length);
    // A frame that costs work without moving a request on; false once the
    // client has sent too many of them.
    bool take_control_token();
    int calm_down();

    static H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t flags, void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags,
                             nghttp2_data_source* source, void* user_data);

    tcp::socket socket_;
    const router::Router& router_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::uint8_t> output_;
    bool writing_ = false;
    bool closed_ = false;
    std::size_t deferred_ = 0; // body bytes not yet acknowledged, all streams
    double control_tokens_ = H2_CONTROL_FRAME_BURST;
    std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
    std::size_t continuations_ = 0;
    std::size_t peak_held_ = 0;
    std::size_t streams_opened_ = 0;
    // Streams whose request ended in the input being parsed: their handlers
    // start once the slice is parsed, if the stream has not been reset by then.
    std::vector<std::int32_t> ready_;
    // Set once the connection is being ended for misbehaving: no more input is parsed.
    bool calm_ = false;
    // Wakes run() when the write loop finishes.
    asio::steady_timer writer_done_{socket_.get_executor()};
};

H2Connection::HeldBytes H2Connection::held() const {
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

void H2Connection::consume(std::int32_t stream_id, std::size_t length) {
    auto* stream = find(stream_id);
    if (stream != nullptr && over_budget()) {
        stream->unconsumed += length;
        deferred_ += length;
        return;
    }
    release_deferred();
    nghttp2_session_consume(session_, stream_id, length);
}

void H2Connection::release_deferred() {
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
void H2Connection::refuse(Stream& stream, std::size_t length) {
    stream.dispatched = true; // the rest of its body is dropped as it comes
    stream.request.body_reader.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
    nghttp2_session_consume(session_, stream.id, stream.unconsumed + length);
    deferred_ -= stream.unconsumed;
    stream.unconsumed = 0;
    release_deferred();
}

bool H2Connection::take_control_token() {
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
int H2Connection::calm_down() {
    calm_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
}

bool H2Connection::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Windows are opened as the relay takes body data (see consume()). The
    // library's own flood limits stay as a backstop above the relay's.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_continuations(option, 2 * H2_MAX_CONTINUATIONS);
    nghttp2_option_set_stream_reset_rate_limit(option, 2 * H2_CONTROL_FRAME_BURST,
                                               2 * H2_CONTROL_FRAME_RATE);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }

    const std::array<nghttp2_settings_entry, 4> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(H2_INITIAL_WINDOW)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, H2_MAX_FRAME_SIZE},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, H2_MAX_HEADER_LIST_SIZE},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
        0) {
        return false;
    }
    // The connection window starts at 65,535 by protocol; raise it to match the streams'.
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 H2_INITIAL_WINDOW) == 0;
}

asio::awaitable<void> H2Connection::run(boost::beast::flat_buffer initial) {
    if (!start_session()) {
        co_return;
    }
    auto first = initial.cdata();
    bool usable = co_await receive(static_cast<const std::uint8_t*>(first.data()), first.size());
    initial = {};

    std::vector<std::uint8_t> chunk(READ_CHUNK);
    while (usable && !closed_ && !calm_ && nghttp2_session_want_read(session_) != 0) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), AS_TUPLE);
        usable = !ec && co_await receive(chunk.data(), n);
    }
    // What is left to write (a GOAWAY, answers to streams still open) goes
    // out before the end; the write loop ends the connection when the
    // session has nothing more to do.
    while (usable && !closed_ && writing_) {
        writer_done_.expires_at(asio::steady_timer::time_point::max());
        co_await writer_done_.async_wait(AS_TUPLE);
    }
    close();
}

// Parses `size` bytes of input a slice at a time; false when the connection
// cannot go on.
asio::awaitable<bool> H2Connection::receive(const std::uint8_t* data, std::size_t size) {
    for (std::size_t offset = 0; offset < size && !calm_ && !closed_;) {
        if (offset != 0) {
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            if (closed_) {
                break;
            }
        }
        auto slice = std::min(INPUT_SLICE, size - offset);
        if (nghttp2_session_mem_recv(session_, data + offset, slice) < 0) {
            co_return false;
        }
        offset += slice;
        start_ready_handlers();
        flush();
    }
    co_return !closed_;
}

void H2Connection::start_ready_handlers() {
    auto ready = std::move(ready_);
    ready_.clear();
    bool started = false;
    for (auto id : ready) {
        // A stream reset in the same input costs no handler.
        auto* stream = find(id);
        if (stream != nullptr && !stream->dispatched && !calm_) {
            dispatch(*stream);
            started = true;
        }
    }
    ready.clear();
    ready_.swap(ready); // keeps the vector's storage for the next slice
    // A complete body's text no longer counts: what waited for room goes on
    // now, not once that request is answered.
    if (started) {
        release_deferred();
    }
}

void H2Connection::flush() {
    if (writing_ || closed_) {
        return;
    }
    writing_ = true;
    // Posted, so that the session is never driven from inside its own callbacks.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        asio::co_spawn(self->socket_.get_executor(), self->write_loop(self), asio::detached);
    });
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> /*keep_alive*/) {
    while (!closed_) {
        output_.clear();
        while (output_.size() < WRITE_BATCH) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close();
                break;
            }
            if (n == 0) {
                break;
            }
            output_.insert(output_.end(), data, data + n);
        }
        if (output_.empty() || closed_) {
            break;
        }
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(output_), AS_TUPLE);
        if (ec) {
            close();
        }
    }
    writing_ = false;
    writer_done_.cancel();
    if (!closed_ && nghttp2_session_want_read(session_) == 0 &&
        nghttp2_session_want_write(session_) == 0) {
        close();
    }
}

void H2Connection::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    writer_done_.cancel();
    // Handlers still waiting learn that nobody will read their answer.
    auto streams = std::move(streams_);
    for (auto& [id, stream] : streams) {
        if (stream->abandonment) {
            stream->abandonment->abandon();
        }
    }
}

// Starts the stream's handler; called between slices of input, never from
// inside the library's callbacks.
void H2Connection::dispatch(Stream& stream) {
    stream.dispatched = true;
    stream.abandonment = std::make_shared<http::Abandonment>();
    auto request = std::move(stream.request);
    request.version = http::HttpVersion::Http2;
    request.upgradable = false;
    request.abandonment = stream.abandonment;
    asio::co_spawn(socket_.get_executor(),
                   handle(shared_from_this(), stream.id, std::move(request)), asio::detached);
}

asio::awaitable<void> H2Connection::handle(std::shared_ptr<H2Connection> self, std::int32_t id,
                                           http::Request request) {
    auto response = co_await self->router_.dispatch(request);
    // The stream may have been reset, or the connection lost, while the handler ran.
    auto* stream = self->closed_ ? nullptr : self->find(id);
    if (stream == nullptr) {
        co_return;
    }
    self->submit(*stream, std::move(response));
    self->flush();
}

void H2Connection::submit(Stream& stream, http::Response response) {
    std::string status = std::to_string(response.status);
    auto length = std::to_string(response.head_content_length.value_or(response.body.size()));
    std::vector<nghttp2_nv> headers;
    headers.reserve(response.headers.size() + 2);
    auto add = [&headers](std::string_view name, std::string_view value) {
        headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& header : response.headers) {
        add(header.name, header.value);
    }
    add("content-length", length);

    stream.response_body = std::move(response.body);
    stream.response_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    int rv = nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                     stream.response_body.empty() ? nullptr : &provider);
    if (rv != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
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

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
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

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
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

int H2Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t length,
                                     void* user_data) {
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

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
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

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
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

int H2Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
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

ssize_t H2Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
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

} // namespace

asio::awaitable<void> run_h2(tcp::socket socket, boost::beast::flat_buffer buffer,
                             const router::Router& router) {
    auto connection = std::make_shared<H2Connection>(std::move(socket), router);
    co_await connection->run(std::move(buffer));
}

} // namespace relay::transport
