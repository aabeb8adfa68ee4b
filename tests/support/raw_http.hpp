#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace relay::testing {

struct RawResponse {
    unsigned status = 0;
    std::multimap<std::string, std::string> headers; // names lower-cased
    std::string body;

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// A blocking loopback TCP client that writes exact bytes and parses answers
// itself, so tests see precisely what the relay put on the wire.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    void send(const std::string& bytes);
    // Reads one response (Content-Length framed); `head` for answers to HEAD.
    std::optional<RawResponse> read_response(bool head = false);
    // True when the server closed the connection (reads EOF within the bound).
    bool closed_by_peer();
    // Waits until the server has read everything sent so far: its end's
    // receive queue, as /proc/net/tcp shows it, is empty. False if it is not
    // within the bound. Lets a test hand the server input in pieces that it
    // surely reads apart.
    bool wait_until_read();
    int fd() const { return fd_; }

private:
    bool fill();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

// One HTTP/2 frame written by hand, for clients that misbehave on purpose.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload);

// One request on a fresh connection.
std::optional<RawResponse> roundtrip(std::uint16_t port, const std::string& request,
                                     bool head = false);

} // namespace relay::testing
