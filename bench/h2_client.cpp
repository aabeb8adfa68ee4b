/*
 * Runs HTTP/2 requests as coroutines over one socket, with nghttp2 handling frames in memory and
 * this code moving the bytes. A request is submitted to the session and then waits on its own
 * signal; the read loop feeds received bytes to the session, whose callbacks fill in the response
 * and wake the request. Output goes through a single write loop, restarted whenever new frames may
 * be pending. Closing wakes the requests still waiting, which then return with ok false.
 */
#include "h2_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>

namespace bench {

using tcp = asio::ip::tcp;

// State of one request, living in the frame of request(). The streams_ map and the nghttp2 stream
// hold plain pointers to it, so both must let go before that coroutine returns.
struct H2Client::Stream {
    explicit Stream(const asio::any_io_executor& executor) : signal(executor) {}
    std::int32_t id = 0;
    std::string request_body;
    // Number of bytes of request_body already given to nghttp2.
    std::size_t offset = 0;
    H2Response response;
    bool done = false;
    Signal signal;
};

struct H2Callbacks {
    static H2Client::Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        // The result is null for a stream whose user data was cleared, so callers test it.
        return static_cast<H2Client::Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                         const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        auto* stream = stream_of(session, frame->hd.stream_id);
        std::string_view key(reinterpret_cast<const char*>(name), name_length);
        // Just the status is kept; other response headers are dropped. A value that is not a
        // number leaves the status at 0.
        if (stream != nullptr && key == ":status") {
            const auto* text = reinterpret_cast<const char*>(value);
            std::from_chars(text, text + value_length, stream->response.status);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void*) {
        if (auto* stream = stream_of(session, stream_id)) {
            // The body may arrive in several chunks, so they are appended.
            stream->response.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                               std::uint32_t error_code, void* user_data) {
        auto& client = *static_cast<H2Client*>(user_data);
        if (auto* stream = stream_of(session, stream_id)) {
            stream->response.ok = error_code == NGHTTP2_NO_ERROR;
            // The flag is set before the wake-up, because the waiting loop in request() tests it
            // and would otherwise go back to sleep.
            stream->done = true;
            stream->signal.fire();
            client.streams_.erase(stream_id);
        }
        return 0;
    }

    // nghttp2 calls this when it is ready to build a DATA frame. With a 100000-byte body and room
    // for 16384 each time, six calls return 16384 and the seventh returns 1696.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<H2Client::Stream*>(source->ptr);
        auto n = std::min(length, stream.request_body.size() - stream.offset);
        std::memcpy(buf, stream.request_body.data() + stream.offset, n);
        stream.offset += n;
        // The end is flagged together with the last bytes, so no further call is needed to finish
        // the stream.
        if (stream.offset == stream.request_body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
};

H2Client::H2Client(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    // If the lookup fails, the error code takes the place of an exception and a default endpoint
    // is used.
    auto remote = socket_.remote_endpoint(ec);
    authority_ = remote.address().to_string() + ":" + std::to_string(remote.port());
}

H2Client::~H2Client() {
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
}

bool H2Client::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              H2Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2Callbacks::on_stream_close);
    int rv = nghttp2_session_client_new(&session_, callbacks, this);
    // The session keeps its own copy of the callbacks, so the table can be freed whether or not
    // creation succeeded.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    // This only queues the SETTINGS frame; flush() below sends it. HTTP/2 requires it as a
    // client's first frame.
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) {
        return false;
    }
    // shared_from_this() needs the client to be owned by a shared_ptr already. The loop's copy
    // keeps it alive while a read is pending.
    asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), asio::detached);
    flush();
    return true;
}

asio::awaitable<H2Response>
H2Client::request(std::string method, std::string path,
                  std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    if (closed_) {
        co_return H2Response{};
    }
    auto self = shared_from_this();
    Stream stream(socket_.get_executor());
    stream.request_body = std::move(body);
    std::string length = std::to_string(stream.request_body.size());
    std::vector<nghttp2_nv> nv;
    // The entries point into the strings without copying, so these must live until the submit
    // call, where nghttp2 makes its own copies. That is why the fixed names below are named
    // variables.
    auto add = [&nv](const std::string& name, const std::string& value) {
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const std::string method_name = ":method", scheme_name = ":scheme", scheme = "http",
                      authority_name = ":authority", path_name = ":path",
                      length_name = "content-length";
    // The pseudo-headers starting with a colon must come before ordinary ones.
    add(method_name, method);
    add(scheme_name, scheme);
    add(authority_name, authority_);
    add(path_name, path);
    for (const auto& [name, value] : headers) {
        add(name, value);
    }
    if (!stream.request_body.empty()) {
        add(length_name, length);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = H2Callbacks::read_body;
    // With no body the provider is null, and the request ends with its HEADERS frame. The call
    // only queues the request and returns the new stream id, or a negative error.
    auto id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                     stream.request_body.empty() ? nullptr : &provider, &stream);
    if (id < 0) {
        co_return H2Response{};
    }
    stream.id = id;
    streams_[id] = &stream;
    flush();
    // A wake-up alone proves nothing: it can come from the stream closing or from the whole
    // connection closing, so both flags are tested.
    while (!stream.done && !closed_) {
        co_await stream.signal.wait();
    }
    // A stream that closed normally has already been removed by its callback; erasing it again
    // does nothing.
    streams_.erase(id);
    if (!stream.done) {
        // The connection ended first: the session must not point at this frame any more.
        nghttp2_session_set_stream_user_data(session_, id, nullptr);
    }
    co_return std::move(stream.response);
}

void H2Client::flush() {
    // A running write loop asks the session for more after each write, so it also picks up frames
    // queued meanwhile. Two loops would interleave their bytes and overwrite output_.
    if (writing_ || closed_) {
        return;
    }
    writing_ = true;
    asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Client::write_loop(std::shared_ptr<H2Client> /*keep_alive*/) {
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
            // The memory nghttp2 returns is valid only until the next call, so it is copied.
            // Gathering all pending frames also lets them leave in one write.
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
}

asio::awaitable<void> H2Client::read_loop(std::shared_ptr<H2Client> /*keep_alive*/) {
    std::vector<std::uint8_t> chunk(65536);
    while (!closed_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), AS_TUPLE);
        // A closed connection also arrives as an error here. The session is fed only after a
        // successful read.
        if (ec || nghttp2_session_mem_recv(session_, chunk.data(), n) < 0) {
            close();
            break;
        }
        // Received frames may call for answers, such as acknowledgements or window updates, or may
        // free flow-control room for a waiting body.
        flush();
    }
}

void H2Client::fail_all() {
    // The map is emptied before the wake-ups, so requests that resume and erase their ids do not
    // disturb this loop.
    auto streams = std::move(streams_);
    for (auto& [id, stream] : streams) {
        stream->signal.fire();
    }
}

void H2Client::close() {
    if (closed_) {
        return;
    }
    // Set before the requests are woken, so that their wait loops see it and end.
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    fail_all();
}

} // namespace bench
