#include "client/retry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

namespace relay::client {

namespace {
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(250);
constexpr auto LAST_BACKOFF = std::chrono::milliseconds(8000);
} // namespace

bool busy_status(unsigned status) {
    return status == 502 || status == 503 || status == 504;
}

bool rejoin_status(unsigned status) {
    return status == 0 || status == 409 || busy_status(status);
}

bool no_status(unsigned /*status*/) {
    return false;
}

Clock::duration jittered(Clock::duration span, double low, double high) {
    thread_local std::minstd_rand source{std::random_device{}()};
    std::uniform_real_distribution<double> factor(low, high);
    return std::chrono::duration_cast<Clock::duration>(span * factor(source));
}

asio::awaitable<WsClient::Opened> open_retrying(const Connector& connector, const std::string& path,
                                                bool (*retried)(unsigned),
                                                Clock::time_point deadline,
                                                asio::steady_timer& pause,
                                                const std::function<bool()>& stop) {
    Clock::duration backoff = FIRST_BACKOFF;
    for (;;) {
        auto opened = co_await WsClient::open(connector, path, HANDSHAKE_LIMIT);
        if (opened.client || !retried(opened.status) || stop() || Clock::now() >= deadline) {
            co_return opened;
        }
        pause.expires_after(std::min(jittered(backoff, 0.5, 1.5), deadline - Clock::now()));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stop()) {
            co_return opened;
        }
        backoff = std::min<Clock::duration>(backoff * 2, LAST_BACKOFF);
    }
}

Ending refusal_ending(const WsClient::Opened& opened) {
    Ending ending{EndingKind::Network, opened.status,
                  opened.body.empty() ? opened.error : refusal_text(opened.body)};
    if (opened.status != 0) {
        ending.kind = EndingKind::Refused;
    }
    return ending;
}

} // namespace relay::client
