#pragma once

// A minimal cleartext HTTP/2 client (prior knowledge) on libnghttp2's client
// session, driven by Asio on one single-threaded context: one connection,
// any number of concurrent requests, each awaited by its own coroutine.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

struct nghttp2_session;

namespace bench {

struct H2Response {
    bool ok = false; // the stream completed
    unsigned status = 0;
    std::string body;
};

class H2Client : public std::enable_shared_from_this<H2Client> {
public:
    explicit H2Client(asio::ip::tcp::socket socket);
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;
    ~H2Client();

    // Sets up the session and starts reading; call once, before request().
    bool start();
    asio::awaitable<H2Response> request(std::string method, std::string path,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string body);
    void close();

    struct Stream;

private:
    void flush();
    asio::awaitable<void> write_loop(std::shared_ptr<H2Client> self);
    asio::awaitable<void> read_loop(std::shared_ptr<H2Client> self);
    void fail_all();

    asio::ip::tcp::socket socket_;
    std::string authority_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream*> streams_;
    std::vector<std::uint8_t> output_;
    bool writing_ = false;
    bool closed_ = false;

    friend struct H2Callbacks;
};

} // namespace bench
