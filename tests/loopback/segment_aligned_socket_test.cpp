#include "relay/ws/segment_aligned_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay::ws::SegmentAlignedSocket;

struct Case {
    std::size_t segment; // 0: not asked to align
    std::size_t size;
    std::size_t first_write;
};

// The first write of a message is cut to its remainder past whole segments,
// only then, and only once; the bytes that arrive are the bytes written.
TEST(SegmentAlignedSocket, FirstWriteCarriesOnlyTheRemainder) {
    const Case cases[] = {
        {1000, 2500, 500},  // two full segments follow
        {1000, 3000, 3000}, // already whole segments
        {1000, 800, 800},   // less than a segment
        {1000, 1000, 1000}, // exactly one
        {0, 2500, 2500},    // not asked
        {1460, 1461, 1},    // a one-byte remainder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("segment " + std::to_string(c.segment) + ", size " + std::to_string(c.size));
        asio::io_context context;
        tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        SegmentAlignedSocket server(acceptor.accept());

        std::string sent(c.size, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<char>('a' + i % 26);
        }
        server.align_next_write(c.segment);
        std::size_t first = 0;
        server.async_write_some(asio::buffer(sent),
                                [&](boost::system::error_code ec, std::size_t n) {
                                    ASSERT_FALSE(ec);
                                    first = n;
                                });
        context.run();
        EXPECT_EQ(first, c.first_write);

        // The rest goes out as given: asking once aligns one write only.
        std::size_t rest = 0;
        context.restart();
        asio::async_write(server, asio::buffer(sent.data() + first, sent.size() - first),
                          [&](boost::system::error_code ec, std::size_t n) {
                              ASSERT_FALSE(ec);
                              rest = n;
                          });
        context.run();
        EXPECT_EQ(first + rest, sent.size());

        std::string received(sent.size(), '\0');
        asio::read(client, asio::buffer(received));
        EXPECT_EQ(received, sent);
    }
}

} // namespace
