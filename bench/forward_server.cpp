/*
 * Pairs WebSocket clients by room path and copies frames between them with blocking socket calls.
 * One thread accepts connections and completes their handshakes in turn; the second client of a
 * room triggers the ready messages and the two forwarding threads. The mutex guards the waiting
 * clients, open sockets, threads and thread ids. Descriptors are shut down first to wake their
 * threads and closed only after those threads have been joined, so no thread uses a number that
 * has been given away.
 */
#include "forward_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common.hpp"

namespace bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Frames are read and written here by hand rather than through a WebSocket
// stream: each direction's thread blocks on its own socket and writes to the
// other, and a stream object is not to be shared by two threads.
constexpr unsigned char OP_TEXT = 0x1;
// Both opcodes are forwarded unchanged; another opcode ends the pair.
constexpr unsigned char OP_BINARY = 0x2;
constexpr std::uint64_t MESSAGE_LIMIT = 33'554'432;

// Returns false on an error or when the peer closes, even if part of the data has arrived. A size
// of 0 succeeds without touching the socket, which is how an empty message passes.
bool receive_exactly(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        // MSG_WAITALL can still return early, for example after a signal, so the loop asks for the
        // rest.
        auto n = ::recv(fd, p, size, MSG_WAITALL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends header and payload together without first copying them into one block. The entries of
// `parts` are changed along the way, so callers build them anew for each message.
bool send_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the process.
        auto n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        // With parts of 4 and 100 bytes and 10 sent, the first is dropped and the second moves on
        // by 6, leaving 94. The >= also drops an empty payload, which would otherwise keep the
        // loop going.
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return true;
}

// An unmasked frame header for `size` bytes of payload; returns its length.
std::size_t server_header(unsigned char first, std::uint64_t size, unsigned char* out) {
    out[0] = first;
    // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
    // length. A size of 300 becomes 126, 1, 44, high byte first.
    if (size <= 125) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 65535) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    }
    return 10;
}

// Masking is an XOR with the repeated 4-byte key, so applying the key again restores the data. It
// is done eight bytes at a time for speed, and memcpy avoids any alignment demand on `data`.
void unmask(unsigned char* data, std::size_t size, const unsigned char key[4]) {
    std::uint64_t wide = 0;
    for (int i = 0; i < 8; ++i) {
        // Key bytes 1, 2, 3, 4 become 0x0403020104030201, which in little-endian memory is the key
        // twice in order.
        wide |= static_cast<std::uint64_t>(key[i % 4]) << (8 * i);
    }
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        word ^= wide;
        std::memcpy(data + i, &word, 8);
    }
    // The tail starts at a multiple of 8, hence also of 4, so i % 4 is still in step with the key.
    for (; i < size; ++i) {
        data[i] ^= key[i % 4];
    }
}

void send_text(int fd, std::string_view text) {
    unsigned char header[10];
    // The 0x80 bit marks the frame as the final, and here the only, one of its message.
    auto length = server_header(0x80 | OP_TEXT, text.size(), header);
    iovec parts[2] = {{header, length}, {const_cast<char*>(text.data()), text.size()}};
    send_all(fd, parts, 2);
}

} // namespace

ForwardServer::ForwardServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The checks run left to right and stop at the first failure. The port was left at zero, so
    // getsockname() is what reveals the number the kernel chose.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("forward server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardServer::~ForwardServer() {
    stop();
}

// The order matters: wake the threads, join the acceptor so that no pair can be added, join the
// forwarders, then close the descriptors.
void ForwardServer::stop() {
    std::vector<std::thread> forwarders;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Set under the lock that admit() takes before it records a client: admit() either sees
        // the flag and closes its socket, or has already put it in open_ for the loop below.
        stopped_ = true;
        // Shutting the sockets down wakes every thread blocked on them.
        ::shutdown(listener_, SHUT_RDWR);
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Joined without the lock, because the acceptor may be inside admit() waiting for it.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out so that they can be joined unlocked; a forwarder that has just
        // started needs the mutex to record its id.
        forwarders.swap(forwarders_);
    }
    for (auto& thread : forwarders) {
        thread.join();
    }
    for (int fd : open_) {
        ::close(fd);
    }
    ::close(listener_);
}

double ForwardServer::cpu_seconds() const {
    std::lock_guard lock(mutex_);
    return threads_cpu_seconds(tids_);
}

void ForwardServer::accept_loop() {
    for (;;) {
        // After stop() shuts the listener down this call fails, which ends the loop.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        admit(fd);
    }
}

// Answers the handshake, then pairs the client with the one waiting on the
// same room path (the request target without its last segment).
void ForwardServer::admit(int fd) {
    // This context is never run: the socket serves only for synchronous calls during the
    // handshake.
    asio::io_context context(1);
    tcp::socket socket(context);
    boost::system::error_code ec;
    // From here the socket object owns the descriptor and closes it on an early return, until
    // release() hands it back.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    beast::http::read(socket, buffer, request, ec);
    std::string target(request.target());
    // "/v1/rpc/R/a" and "/v1/rpc/R/b" both give "/v1/rpc/R", so the two slots of a room meet under
    // one key.
    auto room = target.substr(0, target.rfind('/'));
    if (!ec) {
        // The stream borrows the socket by reference, so the socket outlives it and can be
        // released afterwards.
        websocket::stream<tcp::socket&> ws(socket);
        ws.accept(request, ec);
    }
    // Bytes left in the buffer would be the start of a frame already taken from the kernel, which
    // the raw recv() calls could not see.
    if (ec || buffer.size() != 0) {
        return; // the socket closes the connection
    }
    fd = socket.release(ec);
    if (ec) {
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::lock_guard lock(mutex_);
    if (stopped_) {
        ::close(fd);
        return;
    }
    open_.push_back(fd);
    auto waiting = waiting_.find(room);
    if (waiting == waiting_.end()) {
        waiting_.emplace(room, fd);
        return;
    }
    int first = waiting->second;
    waiting_.erase(waiting);
    // Both texts are written before the forwarding threads exist, so they cannot mix with a
    // forwarded frame.
    send_text(fd, "peer-ready");
    send_text(first, "peer-ready");
    forwarders_.emplace_back([this, first, fd] { forward(first, fd); });
    forwarders_.emplace_back([this, first, fd] { forward(fd, first); });
}

// Forwards whole data frames from one client to the other until either side
// ends; a control frame or a fragment ends the pair (the clients send none).
void ForwardServer::forward(int from, int to) {
    {
        std::lock_guard lock(mutex_);
        tids_.push_back(::gettid());
    }
    std::vector<unsigned char> payload;
    for (;;) {
        unsigned char head[2];
        if (!receive_exactly(from, head, 2)) {
            break;
        }
        const unsigned char opcode = head[0] & 0x0F;
        const bool whole = (head[0] & 0x80) != 0;
        // The low seven bits hold the length itself or, as 126 or 127, say that 2 or 8 more bytes
        // hold it.
        std::uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            unsigned char extended[8];
            const std::size_t bytes = size == 126 ? 2 : 8;
            if (!receive_exactly(from, extended, bytes)) {
                break;
            }
            size = 0;
            for (std::size_t i = 0; i < bytes; ++i) {
                // Bytes 1 and 44 give 1 * 256 + 44 = 300.
                size = size << 8 | extended[i];
            }
        }
        unsigned char key[4];
        // Clients must mask their frames, so an unmasked one ends the pair. The size is checked
        // before the resize below, so a header alone cannot demand a huge allocation.
        if ((head[1] & 0x80) == 0 || !receive_exactly(from, key, 4) || size > MESSAGE_LIMIT ||
            !whole || (opcode != OP_TEXT && opcode != OP_BINARY)) {
            break;
        }
        payload.resize(size);
        if (!receive_exactly(from, payload.data(), payload.size())) {
            break;
        }
        unmask(payload.data(), payload.size(), key);
        unsigned char header[10];
        // The first byte passes unchanged, keeping the opcode and the final bit. The length is
        // written afresh because frames from a server carry no mask.
        auto length = server_header(head[0], size, header);
        iovec parts[2] = {{header, length}, {payload.data(), payload.size()}};
        if (!send_all(to, parts, 2)) {
            break;
        }
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

} // namespace bench
