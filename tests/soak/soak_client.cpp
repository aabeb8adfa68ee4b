/*
 * Gives the soak its client side: deadline-bound loopback sockets, WebSocket framing layered on
 * them, and small HTTP and path builders. Control starts in a connect, goes through an upgrade or
 * a plain request, and returns to the caller as events or parsed answers. Sockets stay
 * non-blocking, so each wait comes down to one poll helper, and a timeout is reported apart from
 * an ended stream. WebSocket reading keeps unparsed bytes and unfinished messages between calls,
 * so one thread at a time may read a client.
 */
#include "soak/soak_client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace relay::soak {

namespace {

// Returns a positive value when the descriptor is ready or has an error to report, 0 at the
// deadline and -1 when poll itself fails. The remaining time is rounded up: with 0.4 ms left it
// waits 1 ms, where rounding down would spin on zero timeouts.
int poll_wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative timeout would make poll wait without limit. Zero still probes once, so a
        // descriptor that is already ready is reported even after the deadline.
        if (left < 0) {
            left = 0;
        }
        pollfd p{fd, events, 0};
        // Waiting in slices of at most a second keeps the cast to int in range however far off the
        // deadline is; the loop then checks the clock again.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc > 0) {
            return rc;
        }
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return 0;
        }
    }
}

// Encodes three bytes as four characters and pads a short last group. For the two bytes "Ma" the
// chunk is 0x4D6100, its six-bit groups are 19, 22 and 4, and the result is "TWE=".
std::string base64(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t chunk = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < size) {
            chunk |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        }
        if (i + 2 < size) {
            chunk |= data[i + 2];
        }
        out.push_back(alphabet[(chunk >> 18) & 63]);
        out.push_back(alphabet[(chunk >> 12) & 63]);
        out.push_back(i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? alphabet[chunk & 63] : '=');
    }
    return out;
}

} // namespace

std::uint64_t random_u64() {
    // One generator per thread, seeded on that thread's first call, so concurrent callers need no
    // lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

// ---- Socket ----

std::optional<Socket> Socket::connect(std::uint16_t port, Clock::time_point deadline,
                                      int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // Owning the descriptor from here on means each early return below closes it.
    Socket socket(fd);
    // Must come before connect, because the window scale offered in the handshake depends on the
    // buffer size.
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            return std::nullopt;
        }
        // A non-blocking connect becomes writable on failure as well as on success, so readiness
        // alone proves nothing; SO_ERROR below tells the two apart.
        if (poll_wait(fd, POLLOUT, deadline) <= 0) {
            return std::nullopt;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    return socket;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, then the other's is taken and replaced by
        // -1, so exactly one object closes it.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The deadline matters only once the kernel's buffer is full. After false, part of the bytes may
// already have gone out, so the stream can't be resumed at a frame boundary.
bool Socket::send_all(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (fd_ < 0) {
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has reset would raise SIGPIPE and
        // by default end the whole process.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (poll_wait(fd_, POLLOUT, deadline) <= 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

long Socket::receive_some(char* out, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        if (fd_ < 0) {
            return -1;
        }
        // Reads before waiting, so data that has already arrived is returned even when the
        // deadline has passed.
        auto n = ::recv(fd_, out, size, 0);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        int ready = poll_wait(fd_, POLLIN, deadline);
        if (ready == 0) {
            return -2;
        }
        if (ready < 0) {
            return -1;
        }
    }
}

void Socket::discard_pending() {
    std::array<char, 65536> sink{};
    // The count bounds the loop against a peer that sends as fast as this drains. End of stream,
    // an error and an empty buffer all stop it.
    for (int i = 0; i < 100000 && fd_ >= 0; ++i) {
        auto n = ::recv(fd_, sink.data(), sink.size(), 0);
        if (n <= 0) {
            return;
        }
    }
}

void Socket::leave(Leave how) {
    if (fd_ < 0) {
        return;
    }
    if (how == Leave::Reset) {
        // Lingering on with a zero timeout makes the close below drop unsent data and send a
        // reset.
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    } else {
        discard_pending();
        ::shutdown(fd_, SHUT_WR);
    }
    close();
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // With -1 stored, a second close does nothing, and later sends or reads fail instead of
        // reaching a descriptor number the system has reused.
        fd_ = -1;
    }
}

// ---- WebSocket ----

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string out;
    // 14 is the largest header: 2 fixed bytes, 8 length bytes and 4 mask bytes.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    const std::uint64_t length = payload.size();
    // The shortest length form that fits is used, with the mask bit 0x80 set in each. A payload of
    // 200 gives FE 00 C8; one of 70000 gives FF followed by 00 00 00 00 00 01 11 70.
    if (length < 126) {
        out.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    std::uint32_t key = static_cast<std::uint32_t>(random_u64());
    unsigned char mask[4];
    std::memcpy(mask, &key, 4);
    out.append(reinterpret_cast<const char*>(mask), 4);
    std::size_t start = out.size();
    out.append(payload);
    // Only the payload is masked, and the key index counts from the payload's start, not the
    // frame's.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
    }
    return out;
}

std::string upgrade_request(const std::string& path) {
    // The protocol wants 16 random bytes here; two 8-byte draws fill them, and they encode to 24
    // characters.
    unsigned char nonce[16];
    for (int i = 0; i < 16; i += 8) {
        std::uint64_t r = random_u64();
        std::memcpy(nonce + i, &r, 8);
    }
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           base64(nonce, 16) + "\r\n\r\n";
}

WsClient::Opened WsClient::open(std::uint16_t port, const std::string& path,
                                Clock::time_point deadline, int receive_buffer) {
    // Status stays 0 if connecting, sending or reading the head fails. An answer other than 101
    // keeps its status but yields no client, and the local socket closes on return.
    Opened opened;
    auto socket = Socket::connect(port, deadline, receive_buffer);
    if (!socket || !socket->send_all(upgrade_request(path), deadline)) {
        return opened;
    }
    std::string received;
    std::array<char, 4096> chunk{};
    std::size_t end = std::string::npos;
    // The size check stops a peer that never ends its head from growing the buffer without bound.
    while ((end = received.find("\r\n\r\n")) == std::string::npos && received.size() < 65536) {
        auto n = socket->receive_some(chunk.data(), chunk.size(), deadline);
        if (n <= 0) {
            return opened;
        }
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (end == std::string::npos || !received.starts_with("HTTP/1.1 ") || received.size() < 12) {
        return opened;
    }
    // The status digits sit at offsets 9 to 11, just after "HTTP/1.1 ", which is why 12 bytes were
    // required above.
    std::from_chars(received.data() + 9, received.data() + 12, opened.status);
    if (opened.status == 101) {
        // The relay's first frames can arrive in the same read as the 101. Bytes past the blank
        // line therefore seed the client's buffer; dropping them would lose the start of the frame
        // stream.
        opened.client = std::make_unique<WsClient>(std::move(*socket), received.substr(end + 4));
    }
    return opened;
}

bool WsClient::fill(Clock::time_point deadline, WsEvent::Kind& failure) {
    std::array<char, 65536> chunk{};
    auto n = socket_.receive_some(chunk.data(), chunk.size(), deadline);
    if (n > 0) {
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
    }
    // End of stream and a socket error both count as Ended; only the deadline gives Timeout, after
    // which reading may be tried again.
    failure = n == -2 ? WsEvent::Kind::Timeout : WsEvent::Kind::Ended;
    return false;
}

// Bytes leave the buffer only once a frame is complete, so after a Timeout the next call parses
// the same frame from its start with nothing lost. Ended is sticky when it comes from the stream
// or a bad frame.
WsEvent WsClient::next(Clock::time_point deadline) {
    constexpr std::size_t MESSAGE_LIMIT = 64U << 20;
    if (ended_) {
        return {WsEvent::Kind::Ended, {}};
    }
    for (;;) {
        WsEvent::Kind failure{};
        // Header: 2 bytes, then 2 or 8 length bytes; the relay never masks.
        while (buffer_.size() < 2) {
            if (!fill(deadline, failure)) {
                ended_ = failure == WsEvent::Kind::Ended;
                return {failure, {}};
            }
        }
        auto b0 = static_cast<unsigned char>(buffer_[0]);
        auto b1 = static_cast<unsigned char>(buffer_[1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length == 126) {
            header = 4;
        } else if (length == 127) {
            header = 10;
        }
        while (buffer_.size() < header) {
            if (!fill(deadline, failure)) {
                ended_ = failure == WsEvent::Kind::Ended;
                return {failure, {}};
            }
        }
        // The extended length is big-endian: bytes 01 00 after a 126 give 256.
        if (header > 2) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) {
                length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
            }
        }
        // Checked before waiting for the payload, so an absurd length is refused at once and
        // header + length can't overflow.
        if ((b1 & 0x80) != 0 || (b0 & 0x70) != 0 || length > MESSAGE_LIMIT) {
            ended_ = true; // not a frame the relay may send
            return {WsEvent::Kind::Ended, "malformed frame from the relay"};
        }
        while (buffer_.size() < header + length) {
            if (!fill(deadline, failure)) {
                ended_ = failure == WsEvent::Kind::Ended;
                return {failure, {}};
            }
        }
        std::string payload = buffer_.substr(header, length);
        // Whatever follows this frame stays in the buffer for the next pass or call.
        buffer_.erase(0, header + length);
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t opcode = b0 & 0x0F;
        switch (opcode) {
        // Control frames return at once and leave the collected fragments alone, so one may arrive
        // in the middle of a fragmented message.
        case OP_PING:
            return {WsEvent::Kind::Ping, std::move(payload)};
        case OP_PONG:
            return {WsEvent::Kind::Pong, std::move(payload)};
        case OP_CLOSE:
            return {WsEvent::Kind::Close, std::move(payload)};
        case OP_TEXT:
        case OP_BINARY:
            // Continuation frames carry opcode 0, so the first frame's opcode is kept to tell text
            // from binary at the end.
            fragment_opcode_ = opcode;
            fragments_ = std::move(payload);
            break;
        case OP_CONTINUATION:
            fragments_ += payload;
            // The earlier check limits one frame; this one limits the sum of many small ones.
            if (fragments_.size() > MESSAGE_LIMIT) {
                ended_ = true;
                return {WsEvent::Kind::Ended, "a message from the relay over the limit"};
            }
            break;
        default:
            ended_ = true;
            return {WsEvent::Kind::Ended, "unknown opcode from the relay"};
        }
        if (fin) {
            return {fragment_opcode_ == OP_TEXT ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                    std::exchange(fragments_, {})};
        }
    }
}

WsEvent WsClient::next_message(Clock::time_point deadline) {
    // All passes share one deadline. A run of 1000 pings and pongs is reported as Timeout, so a
    // flood of them can't hold the caller. Close frames are passed on.
    for (int i = 0; i < 1000; ++i) {
        auto event = next(deadline);
        if (event.kind != WsEvent::Kind::Pong && event.kind != WsEvent::Kind::Ping) {
            return event;
        }
    }
    return {WsEvent::Kind::Timeout, {}};
}

// ---- HTTP ----

std::optional<HttpAnswer> read_http_answer(Socket& socket, Clock::time_point deadline) {
    std::string received;
    std::array<char, 65536> chunk{};
    std::size_t end = std::string::npos;
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        auto n = socket.receive_some(chunk.data(), chunk.size(), deadline);
        if (n <= 0) {
            return std::nullopt;
        }
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    HttpAnswer answer;
    answer.head = received.substr(0, end);
    if (!answer.head.starts_with("HTTP/1.1 ") || answer.head.size() < 12) {
        return std::nullopt;
    }
    std::from_chars(answer.head.data() + 9, answer.head.data() + 12, answer.status);
    std::size_t length = 0;
    // Header names ignore case, so the search runs on a lowered copy while the returned head keeps
    // its original spelling.
    std::string lower = answer.head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text: two line-end bytes, 14 for the name and one
        // colon.
        auto value = at + 17;
        while (value < lower.size() && lower[value] == ' ') {
            ++value;
        }
        std::from_chars(lower.data() + value, lower.data() + lower.size(), length);
    }
    answer.body = received.substr(end + 4);
    while (answer.body.size() < length) {
        auto n = socket.receive_some(chunk.data(), chunk.size(), deadline);
        if (n <= 0) {
            return std::nullopt;
        }
        answer.body.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // Cuts off bytes read past the declared length. Without a Content-Length header the length is
    // 0 and the body comes back empty.
    answer.body.resize(length);
    return answer;
}

std::optional<HttpAnswer> http_roundtrip(std::uint16_t port, std::string_view request,
                                         Clock::time_point deadline) {
    auto socket = Socket::connect(port, deadline);
    if (!socket || !socket->send_all(request, deadline)) {
        return std::nullopt;
    }
    return read_http_answer(*socket, deadline);
}

std::string trigger_request(const std::string& room, const std::string& hook,
                            const std::string& vault, const std::string& persona) {
    // The hook is inserted as it stands, so it must hold no characters that JSON would need
    // escaped. The body is built first because its size goes into the header.
    std::string body = R"({"hook":")" + hook + R"("})";
    return "POST /v1/persona/" + room + "/" + vault + "/" + persona +
           "/automation/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer soak-token\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string fresh_room(std::string_view tag) {
    // The atomic counter gives each call its own number across threads; the run value is drawn
    // once and shared by all rooms of the process.
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t run = random_u64();
    std::string room(tag.substr(0, 8));
    room += '-';
    std::uint64_t n = counter.fetch_add(1);
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Writes the counter six bits at a time, lowest first. With tag "abc" and counter 65 the room
    // starts "abc-BBAAAAAAAA", and 29 characters from the run value fill it to 43.
    for (int i = 0; i < 10; ++i, n >>= 6) {
        room.push_back(alphabet[n & 63]);
    }
    std::uint64_t r = run;
    while (room.size() < 43) {
        room.push_back(alphabet[r & 63]);
        // Rotating instead of shifting keeps all 64 bits in play, so the padding doesn't run out
        // into zeros after eleven characters.
        r = (r >> 6) | (r << 58);
    }
    return room;
}

std::string channel_path(const std::string& room, char slot) {
    // The slot is a char appended to a string; the string must stay on the left for this to be
    // concatenation.
    return "/v1/channel/" + room + "/" + slot;
}

std::string rpc_path(const std::string& room, char slot) {
    return "/v1/rpc/" + room + "/" + slot;
}

} // namespace relay::soak
