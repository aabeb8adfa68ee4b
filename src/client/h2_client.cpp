/*
 * Runs concurrent HTTP/2 requests over one connection, with nghttp2 handling the protocol and
 * coroutines moving the bytes. open connects and starts a session; request then queues a stream
 * and sleeps on its timer while write_loop sends what nghttp2 has ready. read_loop feeds received
 * bytes back, and the callbacks fill in the response and wake the sleeper. The flags, the stream
 * map and the nghttp2 session are shared without a lock, so all of this must run on one thread or
 * strand.
 */
#include "client/h2_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace relay::client {

// One request in flight, owned jointly by the waiting coroutine and streams_. nghttp2 holds only
// raw pointers to it, as stream user data and as body source, so the map entry must stay until the
// stream closes.
struct H2Session::StreamState {
    explicit StreamState(const asio::any_io_executor& executor)
        : wake(executor, Clock::time_point::max()) {}
    std::string request_body;
    std::size_t offset = 0;
    HttpResponse response;
    bool done = false;
    // Cancelled to wake the waiting request; otherwise it fires at the deadline.
    asio::steady_timer wake;
};

// Bridges nghttp2's C callbacks to the session. The user_data pointer is the H2Session passed in
// start, and the per-stream pointer is the one passed in request. Returning 0 lets nghttp2 carry
// on.
struct H2Callbacks {
    static H2Session::StreamState* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<H2Session::StreamState*>(
            nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        auto* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr) {
            return 0;
        }
        std::string_view key(reinterpret_cast<const char*>(name), name_length);
        std::string_view text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":status") {
            // The status stays 0 if no number can be read, and on_stream_close then refuses to
            // call the response ok.
            std::from_chars(text.data(), text.data() + text.size(), stream->response.status);
        } else if (key == "content-type") {
            stream->response.content_type = std::string(text);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void*) {
        if (auto* stream = stream_of(session, stream_id)) {
            stream->response.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }

    // Completes a request whether the stream ended normally or was reset. A clean close without a
    // status still counts as a failure.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data) {
        auto& client = *static_cast<H2Session*>(user_data);
        auto found = client.streams_.find(stream_id);
        if (found != client.streams_.end()) {
            auto& stream = *found->second;
            stream.response.ok = error_code == NGHTTP2_NO_ERROR && stream.response.status != 0;
            if (!stream.response.ok) {
                stream.response.error =
                    "stream reset: " + std::string(nghttp2_http2_strerror(error_code));
            }
            stream.done = true;
            stream.wake.cancel();
            // Erased last, because after a timeout the map may hold the only reference and stream
            // would dangle.
            client.streams_.erase(found);
        }
        return 0;
    }

    // Copies the next part of the body into nghttp2's buffer. A 40000-byte body with room for
    // 16384 bytes per call goes out as 16384, 16384 and 7232, and the last call also sets the EOF
    // flag.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<H2Session::StreamState*>(source->ptr);
        auto n = std::min(length, stream.request_body.size() - stream.offset);
        std::memcpy(buf, stream.request_body.data() + stream.offset, n);
        stream.offset += n;
        if (stream.offset == stream.request_body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
};

// Reports failure through the fields of Opened: session is set only on success, and no_h2
// separates a server that lacks HTTP/2 from a connection that failed.
asio::awaitable<H2Session::Opened> H2Session::open(const Connector& connector,
                                                   Clock::duration limit) {
    Opened opened;
    // http/1.1 as well: a front without HTTP/2 then still completes the TLS
    // handshake (some refuse one with no common protocol) and says so by ALPN.
    std::vector<std::string> alpn{"h2", "http/1.1"};
    auto connected = co_await connector.connect(alpn, limit);
    if (!connected.stream) {
        opened.failure = connected.failure;
        opened.error = connected.error;
        co_return opened;
    }
    // Only TLS negotiates by ALPN. On a plain connection HTTP/2 is spoken straight away, without
    // asking the server first.
    if (connected.stream->is_tls() && connected.stream->alpn() != "h2") {
        opened.no_h2 = true;
        auto agreed = connected.stream->alpn();
        opened.error = "the server did not agree on h2 (ALPN: " +
                       (agreed.empty() ? std::string("none") : agreed) + ")";
        co_return opened;
    }
    const auto& url = connector.url();
    // The session must already be owned by a shared_ptr when start runs, since start calls
    // shared_from_this; for the same reason this work cannot move into the constructor.
    auto session = std::make_shared<H2Session>(
        std::move(connected.stream), url.tls ? "https" : "http", url.authority(), url.prefix);
    if (!session->start()) {
        opened.error = "HTTP/2 session setup failed";
        co_return opened;
    }
    opened.session = std::move(session);
    co_return opened;
}

H2Session::H2Session(std::unique_ptr<Stream> stream, std::string scheme, std::string authority,
                     std::string prefix)
    : stream_(std::move(stream)), scheme_(std::move(scheme)), authority_(std::move(authority)),
      prefix_(std::move(prefix)) {}

// Frees the nghttp2 session before the members go, so the stream states it points to are still
// there.
H2Session::~H2Session() {
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
}

bool H2Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              H2Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2Callbacks::on_stream_close);
    int rv = nghttp2_session_client_new(&session_, callbacks, this);
    // nghttp2 keeps its own copy of the callback table, so it can be freed at once, whether or not
    // the session was created.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    // HTTP/2 requires SETTINGS as the client's first frame, so it is queued before any request can
    // be. The empty list keeps the protocol defaults.
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) {
        return false;
    }
    // read_loop holds its own reference, so dropping the caller's pointer does not end an open
    // connection; close does.
    asio::co_spawn(stream_->get_executor(), read_loop(shared_from_this()), asio::detached);
    flush();
    return true;
}

// Sends one request and waits for its whole response, up to limit. Failures come back in the
// response, not as exceptions, and several calls can overlap because each has its own StreamState.
asio::awaitable<HttpResponse> H2Session::request(HttpRequest request, Clock::duration limit) {
    if (closed_) {
        HttpResponse failed;
        failed.error = "connection closed";
        co_return failed;
    }
    auto self = shared_from_this();
    auto stream = std::make_shared<StreamState>(stream_->get_executor());
    stream->request_body = std::move(request.body);
    std::string length = std::to_string(stream->request_body.size());
    std::string path = prefix_ + request.path;
    std::vector<nghttp2_nv> nv;
    // Stores pointers, not copies. The strings must live until nghttp2_submit_request has copied
    // them, which is why length and path are named locals.
    auto add = [&nv](std::string_view name, std::string_view value) {
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 requires the names starting with a colon to come before ordinary headers.
    add(":method", request.method);
    add(":scheme", scheme_);
    add(":authority", authority_);
    add(":path", path);
    for (const auto& [name, value] : request.headers) {
        add(name, value);
    }
    bool has_body = !stream->request_body.empty();
    if (has_body) {
        add("content-length", length);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = H2Callbacks::read_body;
    // Only queues the request; flush gets it sent. Without a body no provider is passed, so the
    // stream is finished on this side by its headers.
    auto id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                     has_body ? &provider : nullptr, stream.get());
    if (id < 0) {
        stream->response.error = nghttp2_strerror(id);
        co_return stream->response;
    }
    streams_[id] = stream;
    flush();
    auto deadline = deadline_after(limit);
    // A cancelled timer does not say why it woke, so the conditions are checked again after each
    // wait. If the response is already complete, the loop is not entered at all.
    while (!stream->done && !closed_ && Clock::now() < deadline) {
        stream->wake.expires_at(deadline);
        co_await stream->wake.async_wait(AS_TUPLE);
    }
    // A response that finished is returned even if the connection has closed since.
    if (!stream->done) {
        stream->response.ok = false;
        stream->response.timed_out = !closed_;
        stream->response.error = closed_ ? "connection closed" : "no answer in time";
        if (!closed_) {
            // Tells the server to stop working on this stream only; other requests carry on. The
            // map entry stays until on_stream_close, since nghttp2 may still use its pointers.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            flush();
        }
    }
    co_return stream->response;
}

// Call after anything that may have queued frames. If a writer is already running nothing needs to
// start, because it asks nghttp2 for more after each write.
void H2Session::flush() {
    if (writing_ || closed_) {
        return;
    }
    // Set before spawning, so a second flush cannot start another writer and mix two writes on the
    // stream.
    writing_ = true;
    asio::co_spawn(stream_->get_executor(), write_loop(shared_from_this()), asio::detached);
}

// Gathers all frames nghttp2 has ready into output_, writes them together and repeats until there
// are none. The buffer is left alone while a write is pending.
asio::awaitable<void> H2Session::write_loop(std::shared_ptr<H2Session> /*keep_alive*/) {
    while (!closed_) {
        output_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close();
                break;
            }
            if (n == 0) {
                break;
            }
            // Copied because nghttp2 may reuse the memory behind data on the next
            // nghttp2_session_mem_send call.
            output_.insert(output_.end(), data, data + n);
        }
        if (output_.empty() || closed_) {
            break;
        }
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(output_), AS_TUPLE);
        if (ec) {
            close();
        }
    }
    // There is no suspension between finding the queue empty and this line, so a frame queued
    // later sees the flag cleared and starts a new writer.
    writing_ = false;
}

asio::awaitable<void> H2Session::read_loop(std::shared_ptr<H2Session> /*keep_alive*/) {
    std::vector<std::uint8_t> chunk(65536);
    while (!closed_) {
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(chunk), AS_TUPLE);
        // ec is tested first, so bytes from a failed read are never parsed. Parsing runs the
        // callbacks, so requests may be completed inside this call.
        if (ec || nghttp2_session_mem_recv(session_, chunk.data(), n) < 0) {
            close();
            break;
        }
        // Received frames can make nghttp2 queue replies, such as acknowledgements of settings or
        // pings, and window updates can release body data held back by flow control.
        flush();
    }
}

// Closes the connection for all requests and does nothing when repeated. closed_ is set before the
// timers are cancelled, so each woken request sees it and returns instead of waiting again. The
// entries stay in streams_ because nghttp2 still points to them.
void H2Session::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    stream_->close();
    for (auto& [id, stream] : streams_) {
        stream->wake.cancel();
    }
}

} // namespace relay::client
