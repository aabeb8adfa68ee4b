#pragma once

// One HTTP/2 connection's state, shared by the sources of the HTTP/2
// session: h2_session.cpp (the session's life, its input and output, the
// handlers), h2_callbacks.cpp (what the library reports as it parses) and
// h2_flow.cpp (what the connection holds, the acknowledgement of body data,
// and the control-frame budget). Internal to the transport.

#include "relay/http/message.hpp"
#include "relay/limits.hpp"
#include "relay/router/router.hpp"
#include "relay/runtime/asio_aliases.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay::transport::h2 {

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

// What a connection holds for its client: answers not yet taken and text
// kept from unfinished bodies. Each stream's answer counts only up to its
// fair share of H2_CONNECTION_HOLD_LIMIT: one large answer that the client
// takes slowly (a trigger's may be 32 MiB) must not stall the connection's
// other streams. The answers' whole size is bounded on its own, at one
// largest answer above the limit.
struct HeldBytes {
    std::size_t counted = 0; // against the limit
    std::size_t answers = 0; // unsent answers, whole
    std::size_t total = 0;   // everything held
};

// One HTTP/2 connection. Every member runs on the connection's executor (one
// thread runs it), so the nghttp2 session is never touched concurrently.
// nghttp2 callbacks are thin trampolines into the members; the session is
// driven only from run() and write_loop(), never from inside a callback.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const router::Router& router)
        : socket_(std::move(socket)), router_(router) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    asio::awaitable<void> run(beast::flat_buffer initial);

private:
    // h2_session.cpp
    bool start_session();
    asio::awaitable<bool> receive(const std::uint8_t* data, std::size_t size);
    void start_ready_handlers();
    void flush();
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    void close();
    void dispatch(Stream& stream);
    static asio::awaitable<void> handle(std::shared_ptr<Connection> self, std::int32_t id,
                                        http::Request request);
    void submit(Stream& stream, http::Response response);

    Stream* find(std::int32_t id) {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second.get();
    }

    // h2_flow.cpp
    HeldBytes held() const;
    bool over_budget();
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

    // h2_callbacks.cpp
    static Connection& self_of(void* user_data) { return *static_cast<Connection*>(user_data); }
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
    // The data source of a submitted answer: copies the next piece of its body.
    static ssize_t provide_response_body(nghttp2_session*, std::int32_t stream_id,
                                         std::uint8_t* buf, std::size_t length,
                                         std::uint32_t* data_flags, nghttp2_data_source* source,
                                         void* user_data);
    static nghttp2_session_callbacks* make_callbacks();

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

} // namespace relay::transport::h2
