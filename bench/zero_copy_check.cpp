// relay-zero-copy-check: shows that the relay forwards a binary message from
// the very memory the kernel received it into. The real service (listener,
// HTTP/1.1 session, admission, socket pump, queue) runs in this process on two
// worker threads; the socket calls those threads make are recorded, and two
// WebSocket clients exchange large messages through it. For each message, the
// bytes the relay sent to B must have been sent from addresses that recv()
// filled on A's connection: all of them except at most two frame buffers'
// worth (1,536 bytes each). The WebSocket stream reads through its own small
// frame buffer, and copies out of it, when it reads a frame header (the
// payload bytes that arrive with it) and when less than a frame buffer's worth
// of the frame is left at a read; everything else is received in place.
//
// Exit status 0 when every message passes, 1 otherwise. The run is bounded by
// a watchdog; nothing here measures time.

#include "relay/cli/socket_address.hpp"
#include "relay/endpoints/routes.hpp"
#include "relay/limits.hpp"
#include "relay/registry/relay_state.hpp"
#include "relay/runtime/runtime.hpp"
#include "relay/transport/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Recorded only for the relay's worker threads.
thread_local bool relay_thread = false;

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

std::mutex record_mutex;
std::vector<Range> received; // memory that recv() filled
std::vector<Range> sent;     // memory that send() read

void note(std::vector<Range>& into, const void* data, std::size_t n) {
    auto begin = reinterpret_cast<std::uintptr_t>(data);
    std::lock_guard lock(record_mutex);
    into.push_back({begin, begin + n});
}

void note_iov(std::vector<Range>& into, const msghdr* message, std::size_t n) {
    for (std::size_t i = 0; i < message->msg_iovlen && n > 0; ++i) {
        auto length = std::min(n, message->msg_iov[i].iov_len);
        note(into, message->msg_iov[i].iov_base, length);
        n -= length;
    }
}

} // namespace

// The socket calls that Asio makes, passed straight to the kernel.
extern "C" ssize_t recv(int fd, void* buffer, std::size_t n, int flags) {
    auto result = ::syscall(SYS_recvfrom, fd, buffer, n, flags, nullptr, nullptr);
    if (result > 0 && relay_thread) {
        note(received, buffer, static_cast<std::size_t>(result));
    }
    return result;
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    auto result = ::syscall(SYS_recvmsg, fd, message, flags);
    if (result > 0 && relay_thread) {
        note_iov(received, message, static_cast<std::size_t>(result));
    }
    return result;
}

extern "C" ssize_t send(int fd, const void* buffer, std::size_t n, int flags) {
    auto result = ::syscall(SYS_sendto, fd, buffer, n, flags, nullptr, 0);
    if (result > 0 && relay_thread) {
        note(sent, buffer, static_cast<std::size_t>(result));
    }
    return result;
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    auto result = ::syscall(SYS_sendmsg, fd, message, flags);
    if (result > 0 && relay_thread) {
        note_iov(sent, message, static_cast<std::size_t>(result));
    }
    return result;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream's frame buffer (its private tcp_frame_size).
constexpr std::size_t FRAME_BUFFER = 1536;

// Bytes of `ranges` that lie inside the union of `within`.
std::size_t covered(std::vector<Range> ranges, std::vector<Range> within) {
    std::sort(within.begin(), within.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const auto& r : within) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    std::size_t total = 0;
    for (const auto& r : ranges) {
        for (const auto& m : merged) {
            auto begin = std::max(r.begin, m.begin);
            auto end = std::min(r.end, m.end);
            if (begin < end) {
                total += end - begin;
            }
        }
    }
    return total;
}

std::size_t total_size(const std::vector<Range>& ranges) {
    std::size_t total = 0;
    for (const auto& r : ranges) {
        total += r.end - r.begin;
    }
    return total;
}

} // namespace

int main() {
    // A bound on the whole run, not a measurement.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::fputs("relay-zero-copy-check: no result within 120 s\n", stderr);
        std::_Exit(2);
    }).detach();

    // First, so that it is destroyed last: the state's queues are channels
    // bound to its contexts.
    relay::runtime::Runtime runtime(2);
    auto state = relay::registry::RelayState::create();
    auto router = relay::endpoints::build_router(state, relay::Settings{});
    for (auto* worker : runtime.contexts()) {
        asio::post(*worker, [] { relay_thread = true; });
    }
    auto acceptor = relay::transport::open_listener(
        runtime.context(), *relay::cli::parse_socket_address("127.0.0.1:0"));
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.context(),
                   relay::transport::accept_loop(std::move(acceptor), router, runtime.contexts()),
                   asio::detached);

    int failures = 0;
    {
        asio::io_context client_context;
        auto open = [&](const std::string& path) {
            auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_context);
            ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
            ws->read_message_max(64 * 1024 * 1024);
            ws->auto_fragment(false);
            ws->handshake("127.0.0.1", path);
            return ws;
        };
        const std::string room(43, 'Z');
        auto a = open("/v1/rpc/" + room + "/a");
        auto b = open("/v1/rpc/" + room + "/b");
        beast::flat_buffer buffer;
        for (auto* ws : {a.get(), b.get()}) {
            buffer.clear();
            ws->read(buffer); // "peer-ready"
        }

        // Large messages of several sizes; the later ones of a size reuse the
        // recycled storage of the earlier ones.
        const std::vector<std::size_t> sizes = {4u << 20, 4u << 20, relay::WS_MESSAGE_LIMIT,
                                                relay::WS_MESSAGE_LIMIT, 300'000};
        std::uint32_t seed = 12345;
        for (std::size_t index = 0; index < sizes.size(); ++index) {
            const auto size = sizes[index];
            std::string payload(size, '\0');
            for (auto& c : payload) {
                seed = seed * 1103515245U + 12345U;
                c = static_cast<char>(seed >> 24);
            }
            {
                std::lock_guard lock(record_mutex);
                received.clear();
                sent.clear();
            }
            a->binary(true);
            a->write(asio::buffer(payload));
            buffer.clear();
            do {
                buffer.clear();
                b->read(buffer);
            } while (b->got_text());
            auto data = buffer.cdata();
            const bool same =
                data.size() == size && std::memcmp(data.data(), payload.data(), size) == 0;

            // What the relay wrote: the frame header (from the stream's own
            // header buffer) and the payload. The relay's thread records its
            // last send only after the call returns, which can be after B has
            // read the bytes: wait (bounded) until it has.
            const std::size_t header = 2 + (size >= 65536 ? 8 : size >= 126 ? 2 : 0);
            std::vector<Range> got_sent;
            std::vector<Range> got_received;
            for (int wait = 0; wait < 1000; ++wait) {
                {
                    std::lock_guard lock(record_mutex);
                    got_sent = sent;
                    got_received = received;
                }
                if (total_size(got_sent) >= size + header) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto sent_bytes = total_size(got_sent) - header;
            const auto in_place = covered(got_sent, got_received);
            const auto copied = sent_bytes - in_place;
            const bool ok = same && sent_bytes == size && copied <= 2 * FRAME_BUFFER;
            std::printf("message %zu: %zu bytes delivered %s; relay sent %zu payload bytes, "
                        "%zu of them from the memory recv() filled, %zu from elsewhere: %s\n",
                        index + 1, size, same ? "intact" : "CHANGED", sent_bytes, in_place, copied,
                        ok ? "ok" : "FAILED");
            failures += ok ? 0 : 1;
        }
        boost::system::error_code ignored;
        a->next_layer().close(ignored);
        b->next_layer().close(ignored);
    }

    runtime.stop();
    runtime.join();
    std::printf("%d passed, %d failed\n", 5 - failures, failures);
    return failures == 0 ? 0 : 1;
}
