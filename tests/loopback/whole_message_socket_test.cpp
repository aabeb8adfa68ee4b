#include "relay/ws/whole_message_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay::ws::WholeMessageSocket;

struct Connected {
    asio::io_context context;
    tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket client{context};
    WholeMessageSocket server{[this] {
        client.connect(acceptor.local_endpoint());
        auto socket = acceptor.accept();
        // Room for a whole test message, so that one write can take it.
        socket.set_option(asio::socket_base::send_buffer_size(8 << 20));
        return socket;
    }()};
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

// Writes `message` as the stream does (a composed write of header and payload)
// while a thread reads it; returns the bytes read.
std::string write_and_read(Connected& c, const std::string& header, const std::string& payload) {
    std::string received(header.size() + payload.size(), '\0');
    std::thread reader([&] { asio::read(c.client, asio::buffer(received)); });
    std::array<asio::const_buffer, 2> message = {asio::buffer(header), asio::buffer(payload)};
    boost::system::error_code result;
    std::size_t written = 0;
    asio::async_write(c.server, message, [&](boost::system::error_code ec, std::size_t n) {
        result = ec;
        written = n;
    });
    c.context.restart();
    c.context.run();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(written, header.size() + payload.size());
    return received;
}

// A large message goes out whole and in order, whether or not the socket is
// told its payload; told, the first write takes well past the 64 KiB the
// composed write hands over at a time.
TEST(WholeMessageSocket, SendsTheRestOfThePayloadInOneWrite) {
    const std::string header(10, '\x82');
    for (std::size_t size : {std::size_t{100}, std::size_t{65526}, std::size_t{1} << 20}) {
        SCOPED_TRACE("payload " + std::to_string(size));
        const auto payload = pattern(size);
        for (bool whole : {false, true}) {
            Connected c;
            if (whole) {
                c.server.send_whole(asio::buffer(payload));
            }
            EXPECT_EQ(write_and_read(c, header, payload), header + payload);
        }
    }

    // The first write of a 1 MiB message, handed its first 64 KiB only.
    const auto payload = pattern(std::size_t{1} << 20);
    Connected c;
    c.server.send_whole(asio::buffer(payload));
    std::string received(payload.size(), '\0');
    std::thread reader([&] { asio::read(c.client, asio::buffer(received)); });
    std::size_t first = 0;
    c.server.async_write_some(asio::buffer(payload.data(), 65536),
                              [&](boost::system::error_code, std::size_t n) { first = n; });
    c.context.run();
    EXPECT_GT(first, 65536U);
    c.server.send_whole({});
    asio::write(c.server.next_layer(),
                asio::buffer(payload.data() + first, payload.size() - first));
    reader.join();
    EXPECT_EQ(received, payload);

    // Once the payload is cleared, a write takes what it is handed.
    std::size_t after = 0;
    c.server.async_write_some(asio::buffer(payload.data(), 100),
                              [&](boost::system::error_code, std::size_t n) { after = n; });
    c.context.restart();
    c.context.run();
    EXPECT_EQ(after, 100U);
}

} // namespace
