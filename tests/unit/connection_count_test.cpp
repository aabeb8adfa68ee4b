#include "relay/runtime/connection_count.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace relay::runtime {
namespace {

TEST(PlaceConnection, StaysLocalWithinSlackElseLeastLoaded) {
    struct Case {
        std::vector<std::size_t> counts;
        std::size_t local;
        std::size_t slack;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {{0, 0}, 0, 4, 0},       // idle: where it was accepted
        {{4, 0}, 0, 4, 0},       // at the slack: still local
        {{5, 0}, 0, 4, 1},       // past it: the least-loaded worker
        {{9, 3, 5}, 0, 4, 1},    //
        {{9, 5, 5}, 0, 4, 0},    // within slack of the least
        {{7, 2, 2, 9}, 3, 4, 1}, // the first of the least-loaded
        {{3, 3}, 1, 0, 1},       // slack 0: a tie stays local
        {{1, 0}, 0, 0, 1},       // slack 0 alternates: one more and it moves
        {{0, 1}, 0, 0, 0},       //
        {{2}, 0, 0, 0},          // a single worker
        {{5, 0}, 7, 4, 1},       // a local index that names no worker
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_connection(c.counts, c.local, c.slack), c.expected)
            << "case with local " << c.local << " and slack " << c.slack;
    }
}

TEST(ConnectionCount, CountsWhileHeldAndFollowsMoves) {
    boost::asio::io_context context(1);
    auto& count = connection_count(context.get_executor());
    EXPECT_EQ(&count, &connection_count(context.get_executor())); // one per context
    {
        ConnectionCount::Counted first(count);
        ConnectionCount::Counted second(count);
        EXPECT_EQ(count.value(), 2U);
        ConnectionCount::Counted moved(std::move(first));
        EXPECT_EQ(count.value(), 2U);
        second = std::move(moved);
        EXPECT_EQ(count.value(), 1U);
        ConnectionCount::Counted empty;
        second = std::move(empty);
        EXPECT_EQ(count.value(), 0U);
    }
    EXPECT_EQ(count.value(), 0U);
}

} // namespace
} // namespace relay::runtime
