#include "relay/runtime/connection_count.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace relay::runtime {

boost::asio::execution_context::id ConnectionCount::id;

ConnectionCount& connection_count(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<ConnectionCount>(context);
}

std::size_t place_connection(std::span<const std::size_t> counts, std::size_t local,
                             std::size_t slack) {
    if (counts.empty()) {
        return 0;
    }
    const auto least = std::min_element(counts.begin(), counts.end());
    if (local < counts.size() && counts[local] <= *least + slack) {
        return local;
    }
    return static_cast<std::size_t>(least - counts.begin());
}

} // namespace relay::runtime
