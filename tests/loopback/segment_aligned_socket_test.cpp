#include "relay/ws/segment_aligned_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay::ws::SegmentAlignedSocket;

struct Case {
    std::size_t segment; // 0: not asked to align
    std::size_t size;
    std::vector<std::size_t> writes; // what each write_some sends
};

// A message handed to the socket in pieces of at most CHUNK bytes, as a
// stream's composed write does: every write but the last is cut to whole
// segments, a message that fits in one write is not split, and the bytes
// that arrive are the bytes written.
TEST(SegmentAlignedSocket, WritesEndOnSegmentBoundariesButTheLast) {
    constexpr std::size_t CHUNK = 4096;
    const Case cases[] = {
        {1000, 2500, {2500}},              // one write: not split
        {1000, 800, {800}},                // less than a segment
        {1000, 4500, {4000, 500}},         // the first piece cut to whole segments
        {1000, 10500, {4000, 4000, 2500}}, // every piece but the last
        {1024, 8202, {4096, 4096, 10}},    // pieces already whole
        {0, 10500, {4096, 4096, 2308}},    // not asked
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
        server.align_message(c.segment, sent.size());
        std::vector<std::size_t> writes;
        for (std::size_t done = 0; done < sent.size();) {
            auto piece = std::min(CHUNK, sent.size() - done);
            server.async_write_some(asio::buffer(sent.data() + done, piece),
                                    [&](boost::system::error_code ec, std::size_t n) {
                                        ASSERT_FALSE(ec);
                                        writes.push_back(n);
                                        done += n;
                                    });
            context.restart();
            context.run();
        }
        EXPECT_EQ(writes, c.writes);

        std::string received(sent.size(), '\0');
        asio::read(client, asio::buffer(received));
        EXPECT_EQ(received, sent);

        // Writes after the message go out as given.
        std::size_t after = 0;
        server.async_write_some(asio::buffer(sent),
                                [&](boost::system::error_code, std::size_t n) { after = n; });
        context.restart();
        context.run();
        EXPECT_EQ(after, sent.size());
    }
}

} // namespace
