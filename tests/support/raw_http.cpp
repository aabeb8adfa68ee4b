#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace relay::testing {

std::string RawResponse::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

RawConnection::RawConnection(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A safety bound so a broken server fails the test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

bool RawConnection::fill() {
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    RawResponse response;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
        auto next = head_text.find("\r\n", pos);
        if (next == std::string::npos) {
            next = head_text.size();
        }
        auto line = head_text.substr(pos, next - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace(name, value);
        pos = next + 2;
    }
    std::size_t length = 0;
    if (!head && response.has_header("content-length")) {
        length = std::stoul(response.header("content-length"));
    }
    while (buffer_.size() < length) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
}

bool RawConnection::closed_by_peer() {
    char byte;
    return buffer_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
}

bool RawConnection::wait_until_read() {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    // The server's end: local 127.0.0.1:port_, remote 127.0.0.1:our port
    // (addresses and ports in hex, the address in the kernel's byte order).
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X", port_,
                  ntohs(local.sin_port));
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            auto at = line.find(wanted);
            if (at == std::string::npos) {
                continue;
            }
            // "... st tx_queue:rx_queue ..." follows the two addresses.
            std::istringstream rest(line.substr(at + std::strlen(wanted)));
            std::string state;
            std::string queues;
            rest >> state >> queues;
            auto colon = queues.find(':');
            if (colon != std::string::npos &&
                std::stoul(queues.substr(colon + 1), nullptr, 16) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
    out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((stream >> shift) & 0xFF));
    }
    return out + payload;
}

std::optional<RawResponse> roundtrip(std::uint16_t port, const std::string& request, bool head) {
    RawConnection connection(port);
    connection.send(request);
    return connection.read_response(head);
}

} // namespace relay::testing
