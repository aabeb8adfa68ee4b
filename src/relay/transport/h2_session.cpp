#include "relay/transport/h2_session.hpp"

#include "relay/transport/h2_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <malloc.h>
#include <string>
#include <vector>

namespace relay::transport {

namespace h2 {

Connection::~Connection() {
    if (session_ != nullptr) {
        nghttp2_session_del(session_);
    }
    // What a connection with much text kept, or many streams, freed in
    // pieces the allocator would otherwise keep goes back to the system.
    if (peak_held_ > H2_TRIM_AFTER_HOLDING || streams_opened_ >= H2_TRIM_AFTER_STREAMS) {
        ::malloc_trim(0);
    }
}

bool Connection::start_session() {
    nghttp2_session_callbacks* callbacks = make_callbacks();
    if (callbacks == nullptr) {
        return false;
    }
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

asio::awaitable<void> Connection::run(boost::beast::flat_buffer initial) {
    if (!start_session()) {
        co_return;
    }
    auto first = initial.cdata();
    bool usable = co_await receive(static_cast<const std::uint8_t*>(first.data()), first.size());
    initial = {};

    std::vector<std::uint8_t> chunk(H2_READ_CHUNK);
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
asio::awaitable<bool> Connection::receive(const std::uint8_t* data, std::size_t size) {
    for (std::size_t offset = 0; offset < size && !calm_ && !closed_;) {
        if (offset != 0) {
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            if (closed_) {
                break;
            }
        }
        auto slice = std::min(H2_INPUT_SLICE, size - offset);
        if (nghttp2_session_mem_recv(session_, data + offset, slice) < 0) {
            co_return false;
        }
        offset += slice;
        start_ready_handlers();
        flush();
    }
    co_return !closed_;
}

void Connection::start_ready_handlers() {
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

void Connection::flush() {
    if (writing_ || closed_) {
        return;
    }
    writing_ = true;
    // Posted, so that the session is never driven from inside its own callbacks.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        asio::co_spawn(self->socket_.get_executor(), self->write_loop(self), asio::detached);
    });
}

asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> /*keep_alive*/) {
    while (!closed_) {
        output_.clear();
        while (output_.size() < H2_WRITE_BATCH) {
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

void Connection::close() {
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
void Connection::dispatch(Stream& stream) {
    stream.dispatched = true;
    stream.abandonment = std::make_shared<http::Abandonment>();
    auto request = std::move(stream.request);
    request.version = http::HttpVersion::Http2;
    request.upgradable = false;
    request.abandonment = stream.abandonment;
    asio::co_spawn(socket_.get_executor(),
                   handle(shared_from_this(), stream.id, std::move(request)), asio::detached);
}

asio::awaitable<void> Connection::handle(std::shared_ptr<Connection> self, std::int32_t id,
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

void Connection::submit(Stream& stream, http::Response response) {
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
    provider.read_callback = provide_response_body;
    int rv = nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(),
                                     stream.response_body.empty() ? nullptr : &provider);
    if (rv != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

} // namespace h2

asio::awaitable<void> run_h2(tcp::socket socket, beast::flat_buffer buffer,
                             const router::Router& router) {
    auto connection = std::make_shared<h2::Connection>(std::move(socket), router);
    co_await connection->run(std::move(buffer));
}

} // namespace relay::transport
