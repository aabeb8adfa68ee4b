#include "relay/transport/listener.hpp"

#include "relay/limits.hpp"
#include "relay/runtime/asio_aliases.hpp"
#include "relay/runtime/connection_count.hpp"
#include "relay/transport/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace relay::transport {

namespace {

[[noreturn]] void throw_errno(int fd) {
    int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    throw std::system_error(error, std::system_category());
}

// The reactor of each worker keeps the state of every socket it has served
// and reuses it for the next one; it never frees it. Allocated one by one as
// connections come, those small states end up scattered between the
// connections' own buffers, and once a storm of connections is over they
// pin the pages around them, so the memory the connections used cannot go
// back to the system. So the states are made ahead in batches, side by side:
// opening sockets registers them (allocating their states) and closing them
// leaves the states in the reactor's free list, where the next connections
// find them.
void reserve_socket_states(asio::io_context& context, std::size_t count) {
    std::vector<tcp::socket> sockets;
    sockets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tcp::socket socket(context);
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        if (ec) {
            break; // no descriptor to spare now: the rest come one by one
        }
        sockets.push_back(std::move(socket));
    }
}

} // namespace

tcp::acceptor open_listener(asio::io_context& context, const cli::SocketAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    if (address.family == cli::SocketAddress::Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        std::memcpy(&v4->sin_addr, address.address.data(), 4);
        length = sizeof(sockaddr_in);
        family = AF_INET;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.address.data(), 16);
        v6->sin6_scope_id = address.scope_id;
        length = sizeof(sockaddr_in6);
        family = AF_INET6;
    }

    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw_errno(fd);
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw_errno(fd);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        throw_errno(fd);
    }
    if (::listen(fd, LISTEN_BACKLOG) != 0) {
        throw_errno(fd);
    }
    return tcp::acceptor(context, family == AF_INET ? tcp::v4() : tcp::v6(), fd);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const router::Router& router,
                                  std::vector<asio::io_context*> workers, std::size_t slack) {
    asio::steady_timer pause(acceptor.get_executor());
    std::vector<runtime::ConnectionCount*> counts;
    std::size_t local = 0;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const asio::any_io_executor worker = workers[i]->get_executor();
        counts.push_back(&runtime::connection_count(worker));
        if (worker == acceptor.get_executor()) {
            local = i;
        }
    }
    std::vector<std::size_t> loads(workers.size());
    std::vector<std::size_t> reserved(workers.size(), SOCKET_STATE_BATCH);
    for (auto* worker : workers) {
        reserve_socket_states(*worker, SOCKET_STATE_BATCH);
    }
    for (;;) {
        // Placed by the counts as they are when the accept starts: a socket
        // accepted straight onto its worker costs nothing more, where moving
        // it afterwards would cost system calls. In a burst, accepts follow
        // one another at once, so the counts are current.
        for (std::size_t i = 0; i < counts.size(); ++i) {
            loads[i] = counts[i]->value();
        }
        const auto chosen = runtime::place_connection(loads, local, slack);
        if (loads[chosen] >= reserved[chosen]) {
            reserve_socket_states(*workers[chosen], SOCKET_STATE_BATCH);
            reserved[chosen] += SOCKET_STATE_BATCH;
        }
        auto [ec, socket] = co_await acceptor.async_accept(*workers[chosen], AS_TUPLE);
        if (!ec) {
            // Every write is a whole unit (an answer, a message, a batch of
            // frames), so nothing is gained by holding a small one back until
            // the previous one is acknowledged, and a round trip can be lost.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            runtime::ConnectionCount::Counted counted(*counts[chosen]);
            auto executor = socket.get_executor();
            asio::co_spawn(executor,
                           serve_connection(std::move(socket), router, std::move(counted)),
                           asio::detached);
            continue;
        }
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
            ec == asio::error::connection_aborted) {
            continue;
        }
        pause.expires_after(ACCEPT_ERROR_PAUSE);
        co_await pause.async_wait(AS_TUPLE);
    }
}

} // namespace relay::transport
