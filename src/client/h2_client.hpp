#pragma once

// An HTTP/2 client on libnghttp2's client session: over TLS the front must
// agree on "h2" by ALPN, over cleartext it speaks HTTP/2 by prior knowledge.
// One connection carries any number of concurrent requests, each awaited by
// its own coroutine; everything runs on one single-threaded io_context.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/http_types.hpp"
#include "client/stream.hpp"

struct nghttp2_session;

namespace relay::client {

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    struct Opened {
        std::shared_ptr<H2Session> session;
        ConnectFailure failure = ConnectFailure::None;
        bool no_h2 = false; // TLS worked, but the server did not agree on h2
        std::string error;
    };

    static asio::awaitable<Opened> open(const Connector& connector, Clock::duration limit);

    H2Session(std::unique_ptr<Stream> stream, std::string scheme, std::string authority,
              std::string prefix);
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;
    ~H2Session();

    // A request that gets no complete answer within `limit` is reset.
    asio::awaitable<HttpResponse> request(HttpRequest request, Clock::duration limit);
    void close();

    struct StreamState;

private:
    bool start();
    void flush();
    asio::awaitable<void> write_loop(std::shared_ptr<H2Session> self);
    asio::awaitable<void> read_loop(std::shared_ptr<H2Session> self);

    std::unique_ptr<Stream> stream_;
    std::string scheme_;
    std::string authority_;
    std::string prefix_;
    nghttp2_session* session_ = nullptr;
    // Owned here until nghttp2 closes the stream: its data provider and user
    // data point into it.
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    std::vector<std::uint8_t> output_;
    bool writing_ = false;
    bool closed_ = false;

    friend struct H2Callbacks;
};

} // namespace relay::client
