#pragma once

// An HTTP/2 client for loopback tests that lets the test decide what goes
// out and when: a request's body is sent only as the test hands it over,
// piece by piece, and the client's receive windows can be kept shut so that
// the server's answers wait on its side. Blocking, on libnghttp2's client
// session; one thread drives it. Header-only, like beast_head.hpp.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace relay::testing {

struct H2ClientOptions {
    // Answers' bodies stay with the server until grant() lets them come
    // (SETTINGS_INITIAL_WINDOW_SIZE 0, no automatic WINDOW_UPDATE).
    bool hold_answers = false;
};

class H2TestClient {
public:
    using Options = H2ClientOptions;

    struct StreamState {
        unsigned status = 0; // 0 until the answer's headers arrive
        std::string body;
        bool closed = false;
        std::uint32_t error_code = 0; // of the RST_STREAM that closed it, if any
        // The body handed over and not yet sent, and whether it ends there.
        std::string pending;
        bool end_after_pending = false;
    };

    explicit H2TestClient(std::uint16_t port, Options options = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, options.hold_answers ? 1 : 0);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                      options.hold_answers ? 0U : 65535U};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    }
    H2TestClient(const H2TestClient&) = delete;
    H2TestClient& operator=(const H2TestClient&) = delete;
    ~H2TestClient() {
        nghttp2_session_del(session_);
        ::close(fd_);
    }

    // Opens a request. With `body_follows`, its body is what send_body()
    // hands over later; without, the request ends with its headers.
    std::int32_t request(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         bool body_follows = false) {
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", method}, {":scheme", "http"}, {":authority", "x"}, {":path", path}};
        fields.insert(fields.end(), headers.begin(), headers.end());
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : fields) {
            nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                          reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = read_body;
        auto id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                         body_follows ? &provider : nullptr, nullptr);
        if (id < 0) {
            throw std::runtime_error(nghttp2_strerror(id));
        }
        streams_[id];
        return id;
    }

    // Hands over the next piece of a stream's body; `end`: the last one.
    void send_body(std::int32_t id, const std::string& piece, bool end = false) {
        auto& stream = streams_.at(id);
        stream.pending += piece;
        stream.end_after_pending = end;
        nghttp2_session_resume_data(session_, id);
    }

    // Lets the server send `bytes` more of the stream's answer.
    void grant(std::int32_t id, std::int32_t bytes) {
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, bytes);
    }

    // Exchanges frames until `done()` holds; false if the bound passes or
    // the connection ends first.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (ended_ || !exchange(deadline)) {
                return done();
            }
        }
        return true;
    }

    // Sends a PING and waits for its ACK: the server has then parsed
    // everything sent before it.
    bool sync() {
        const auto wanted = ++pings_sent_;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        return run_until([this, wanted] { return pings_acked_ >= wanted; });
    }

    // Waits until every piece handed over has been written out.
    bool drain() {
        return run_until([this] {
            for (const auto& [id, stream] : streams_) {
                if (!stream.closed && !stream.pending.empty()) {
                    return false;
                }
            }
            return out_.empty() && nghttp2_session_want_write(session_) == 0;
        });
    }

    const StreamState& stream(std::int32_t id) const { return streams_.at(id); }
    bool answered(std::int32_t id) const { return stream(id).closed; }

private:
    static H2TestClient& self(void* user_data) { return *static_cast<H2TestClient*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value,
                         std::size_t value_length, std::uint8_t, void* user_data) {
        auto found = self(user_data).streams_.find(frame->hd.stream_id);
        if (found != self(user_data).streams_.end() &&
            std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            found->second.status = static_cast<unsigned>(
                std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
        }
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* user_data) {
        auto found = self(user_data).streams_.find(id);
        if (found != self(user_data).streams_.end()) {
            found->second.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                        void* user_data) {
        auto found = self(user_data).streams_.find(id);
        if (found != self(user_data).streams_.end()) {
            found->second.closed = true;
            found->second.error_code = error_code;
        }
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
            ++self(user_data).pings_acked_;
        }
        return 0;
    }
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                             void* user_data) {
        auto& stream = self(user_data).streams_.at(id);
        if (stream.pending.empty() && !stream.end_after_pending) {
            return NGHTTP2_ERR_DEFERRED;
        }
        auto n = std::min(length, stream.pending.size());
        std::memcpy(buf, stream.pending.data(), n);
        stream.pending.erase(0, n);
        if (stream.pending.empty() && stream.end_after_pending) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    // One round of writing what the session has and reading what came;
    // false when the deadline passed or the connection failed.
    bool exchange(std::chrono::steady_clock::time_point deadline) {
        while (out_.size() < 65536 && nghttp2_session_want_write(session_) != 0) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) {
                break;
            }
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd polled{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&polled, 1, static_cast<int>(std::min<long>(left.count(), 100))) < 0) {
            return false;
        }
        if ((polled.revents & POLLOUT) != 0) {
            auto n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out_.erase(0, static_cast<std::size_t>(n));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ended_ = true;
            }
        }
        if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[65536];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(chunk),
                                             static_cast<std::size_t>(n)) < 0) {
                    ended_ = true;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended_ = true;
            }
        }
        return !ended_;
    }

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamState> streams_;
    std::string out_;
    bool ended_ = false;
    std::uint64_t pings_sent_ = 0;
    std::uint64_t pings_acked_ = 0;
};

} // namespace relay::testing
