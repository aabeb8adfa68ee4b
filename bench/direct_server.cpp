/*
 * Accepts WebSocket connections on a loopback port and answers them according to the mode. The
 * accept loop runs on the first context and hands each new socket to the next context in turn;
 * from then on one session coroutine serves it on that context's thread. The threads share little:
 * the thread ids under a mutex, and the receipt callback, which can be called from several threads
 * at once. Stopping halts the contexts and joins the threads.
 */
#include "direct_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstring>
#include <string_view>
#include <unistd.h>

namespace bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t MESSAGE_LIMIT = 33'554'432;

std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned threads) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // At least one context is made, because the constructor takes the front one for the acceptor.
    for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
}
} // namespace

DirectServer::DirectServer(Mode mode, unsigned threads, Receipt on_receipt)
    : mode_(mode), on_receipt_(std::move(on_receipt)), contexts_(make_contexts(threads)),
      acceptor_(*contexts_.front()) {
    // Port 0 lets the kernel choose a free port, which is read back after listen().
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(*contexts_.front(), accept_loop(), asio::detached);
    for (auto& context : contexts_) {
        threads_.emplace_back([this, context = context.get()] {
            {
                // A thread can learn its kernel id only from inside, so each adds its own.
                // cpu_seconds() may read the list meanwhile.
                std::lock_guard lock(tids_mutex_);
                tids_.push_back(::gettid());
            }
            // Without the guard, run() would return at once on a context that has no connection
            // yet.
            auto work = asio::make_work_guard(*context);
            context->run();
        });
    }
}

DirectServer::~DirectServer() {
    stop();
}

void DirectServer::stop() {
    // The destructor calls stop() again after an explicit call; the flag keeps threads from being
    // joined twice.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    for (auto& context : contexts_) {
        // This abandons pending operations instead of waiting for clients to leave. Once the joins
        // are done, no receipt callback can run.
        context->stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
}

double DirectServer::cpu_seconds() const {
    std::lock_guard lock(tids_mutex_);
    return threads_cpu_seconds(tids_);
}

asio::awaitable<void> DirectServer::accept_loop() {
    for (;;) {
        auto& context = *contexts_[next_context_];
        next_context_ = (next_context_ + 1) % contexts_.size();
        // The socket is bound to the chosen context here, so its session later runs on that
        // context's thread.
        auto [ec, socket] = co_await acceptor_.async_accept(context, AS_TUPLE);
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> DirectServer::session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(MESSAGE_LIMIT);
    // A message then goes out as one frame, whatever its size.
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(AS_TUPLE);
    if (ec) {
        co_return;
    }
    if (mode_ != Mode::Hold) {
        constexpr std::string_view READY = "peer-ready";
        ws.text(true);
        auto [write_ec, n] = co_await ws.async_write(asio::buffer(READY), AS_TUPLE);
        if (write_ec) {
            co_return;
        }
    }
    // One buffer for the whole connection: a terminal peer has no reason to
    // keep a message once it has been handled.
    beast::flat_buffer buffer;
    for (;;) {
        // Clearing drops the bytes but keeps the capacity, so later messages of the same size need
        // no new allocation.
        buffer.clear();
        auto [read_ec, n] = co_await ws.async_read(buffer, AS_TUPLE);
        if (read_ec) {
            co_return;
        }
        if (ws.got_text()) {
            continue;
        }
        if (mode_ == Mode::Sink) {
            // The time is taken before the copy and the callback, so neither adds to the measured
            // delivery.
            auto now = Clock::now();
            // All ones stands for a message too short to carry a number.
            std::uint64_t seq = ~0ULL;
            if (buffer.size() >= sizeof seq) {
                std::memcpy(&seq, buffer.cdata().data(), sizeof seq);
            }
            if (on_receipt_) {
                on_receipt_(seq, buffer.size(), now);
            }
        } else if (mode_ == Mode::Echo) {
            ws.binary(true);
            // The write finishes before the buffer is cleared for the next read, so the echo can
            // send straight from it.
            auto [write_ec, written] = co_await ws.async_write(buffer.cdata(), AS_TUPLE);
            if (write_ec) {
                co_return;
            }
        }
    }
}

} // namespace bench
