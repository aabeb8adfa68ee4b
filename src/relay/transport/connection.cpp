#include "relay/transport/connection.hpp"

#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/runtime/memory_return.hpp"
#include "relay/transport/h2_session.hpp"
#include "relay/transport/http1_session.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <cerrno>
#include <sys/socket.h>

namespace relay::transport {

Protocol detect_protocol(std::string_view first_bytes) {
    auto compared = std::min(first_bytes.size(), H2_PREFACE.size());
    if (first_bytes.substr(0, compared) != H2_PREFACE.substr(0, compared)) {
        return Protocol::Http1;
    }
    return compared == H2_PREFACE.size() ? Protocol::Http2 : Protocol::Undecided;
}

namespace {

enum class FirstBytes { Received, NoneYet, Ended };

// Takes what the client has sent already, if anything, into `buffer`
// without waiting (one system call, where asking how much there is and then
// reading it took two). The bytes land on this function's stack first, so a
// connection that has sent nothing holds no buffer, and the coroutine's frame
// no room for one.
FirstBytes receive_waiting(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    std::array<char, FIRST_READ_SIZE> first;
    const auto got = ::recv(socket.native_handle(), first.data(), first.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return FirstBytes::NoneYet;
    }
    if (got <= 0) {
        return FirstBytes::Ended;
    }
    const auto size = static_cast<std::size_t>(got);
    buffer.commit(asio::buffer_copy(buffer.prepare(size), asio::buffer(first.data(), size)));
    return FirstBytes::Received;
}

} // namespace

// `counted` lives in the coroutine's frame, so it counts the connection until
// this coroutine ends.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const router::Router& router,
                                       [[maybe_unused]] runtime::ConnectionCount::Counted counted) {
    // Declared first, so it counts the end once everything else is freed.
    runtime::MemoryReturn::LiveConnection returned(runtime::memory_return());
    // A connection that has sent nothing yet holds no buffer: a storm of
    // idle connections costs little, and leaves little behind in the heap.
    // (Most clients send at once: then there is nothing to wait for.)
    boost::beast::flat_buffer buffer;
    const auto first = receive_waiting(socket, buffer);
    if (first == FirstBytes::Ended) {
        co_return;
    }
    if (first == FirstBytes::NoneYet) {
        auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, AS_TUPLE);
        if (ec) {
            co_return;
        }
    }
    for (;;) {
        auto data = buffer.cdata();
        auto protocol =
            detect_protocol(std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (protocol == Protocol::Http1) {
            co_await run_http1(std::move(socket), std::move(buffer), router);
            co_return;
        }
        if (protocol == Protocol::Http2) {
            co_await run_h2(std::move(socket), std::move(buffer), router);
            co_return;
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(FIRST_READ_SIZE), AS_TUPLE);
        if (ec) {
            co_return;
        }
        buffer.commit(n);
    }
}

} // namespace relay::transport
