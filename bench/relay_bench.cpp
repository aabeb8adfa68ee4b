// relay-bench: a load generator for the relay on loopback, and the same
// traffic against an in-process one-hop reference server (--direct).
//
// Every scenario prints one machine-readable line starting with "RESULT " and
// a human summary. Every loop is bounded in count and time (--timeout).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <vostrel_relay_client/protocol.hpp>

#include "client/h2_client.hpp"
#include "client/ws_client.hpp"
#include "common.hpp"
#include "direct_server.hpp"
#include "forward_server.hpp"

namespace bench {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Ws = relay::client::WsClient;
using relay::client::NO_LIMIT;
using relay::client::random_room_id;
using relay::client::WsMessage;
using namespace std::chrono_literals;

// Upper bound for --size in the throughput scenario.
constexpr std::size_t MESSAGE_LIMIT = relay::client::MESSAGE_LIMIT;
// Connecting and the opening handshake; everything else is bounded by --timeout.
constexpr auto OPEN_LIMIT = std::chrono::seconds(30);
// The relay counts a connection's messages in windows of one second; the
// generator stays a few messages under the limit over a slightly longer period,
// so that delivery jitter can never push a window over.
constexpr auto PACING_PERIOD = 1100ms;
// With the rpc limit of 64 this leaves 60 messages per 1100 ms, about one every 18.3 ms; with the
// channel limit of 16 it leaves 12, about one every 91.7 ms.
constexpr std::uint32_t PACING_MARGIN = 4;

// The parsed command line, shared by the scenarios. They take it by const reference and keep
// references to it in coroutines, so it must outlive the run.
struct Options {
    std::string scenario;
    std::optional<tcp::endpoint> target;
    bool direct = false;
    bool forward = false;
    const ForwardServer* forwarder = nullptr; // set while --forward runs
    unsigned direct_threads = std::max(1U, std::thread::hardware_concurrency());
    std::string endpoint = "rpc";
    // Zero means not given: rtt then uses 64 bytes, while throughput refuses to run.
    std::size_t size = 0;
    // Zero means not given: throughput then uses 32, rtt and trigger 200, and churn a million.
    std::size_t count = 0;
    // Warm-up messages are sent in addition to `count`, not taken out of it.
    std::size_t warmup = 1;
    std::size_t inflight = 2;
    std::size_t pairs = 4;
    std::size_t concurrency = 4;
    std::size_t rooms = 4;
    int http = 1;
    double seconds = 3.0;
    std::optional<pid_t> relay_pid;
    std::string label = "relay"; // what RESULT lines call the --target server
    std::size_t client_write_buffer = 65536;
    double timeout = 120.0;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "relay-bench: " << message << "\n"
              << "usage: relay-bench throughput|rtt|churn|trigger --target 127.0.0.1:PORT "
                 "[--direct] [options]\n"
                 "  --endpoint rpc|channel   WebSocket endpoint (default rpc)\n"
                 "  --size BYTES             message size, K/M suffixes for KiB/MiB\n"
                 "  --count N                messages, round trips per pair, triggers per room,\n"
                 "                           or at most this many handshakes\n"
                 "  --warmup N               first messages left out of the figures (default 1)\n"
                 "  --inflight N             throughput: messages in flight at most (default 2)\n"
                 "  --pairs N                rtt: pairs at once (default 4)\n"
                 "  --concurrency N          churn: handshakes at once (default 4)\n"
                 "  --rooms N                trigger: rooms, each with an answering client (4)\n"
                 "  --http 1|2               trigger: HTTP/1.1 or HTTP/2 cleartext (default 1)\n"
                 "  --seconds S              churn: measured time (default 3)\n"
                 "  --relay-pid PID          report the relay's CPU from /proc/PID/stat\n"
                 "  --label NAME             name of the --target server in RESULT lines "
                 "(default relay)\n"
                 "  --direct                 in-process one-hop reference server instead of "
                 "the relay\n"
                 "  --direct-threads N       its worker threads (default: CPUs)\n"
                 "  --forward                in-process two-hop floor (blocking forwarder) "
                 "instead of the relay\n"
                 "  --client-write-buffer B  clients' WebSocket write buffer (default 65536)\n"
                 "  --timeout S              bound of the whole run (default 120)\n";
    // Status 2 marks a wrong command line; a run that fails returns 1.
    std::exit(2);
}

// Reads sizes, but also counts, ports and the process id, so a suffix works there too: "32M" is 32
// * 1048576 = 33554432, and "--count 2K" means 2048.
std::size_t parse_size(std::string_view text) {
    std::size_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        multiplier = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        multiplier = 1024 * 1024;
        text.remove_suffix(1);
    }
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits once the suffix is gone: "12x" stops early, and a lone "K"
    // leaves nothing to parse. Both end the program.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        usage_error("not a number: " + std::string(text));
    }
    return value * multiplier;
}

// Loopback only: 127.0.0.0/8 or [::1].
tcp::endpoint parse_target(const std::string& text) {
    // The last colon separates the port, since an IPv6 address has colons of its own.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        usage_error("--target needs HOST:PORT");
    }
    auto host = text.substr(0, colon);
    // "[::1]:8080" gives the host "[::1]", and make_address() wants it without the brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_loopback()) {
        usage_error("--target must be a numeric loopback address");
    }
    auto port = parse_size(text.substr(colon + 1));
    // Checked while the value is still wide; the cast below would cut 65537 down to 1.
    if (port == 0 || port > 65535) {
        usage_error("bad port in --target");
    }
    return {address, static_cast<unsigned short>(port)};
}

// Reads the scenario name first and then options in any order, a later one replacing an earlier
// one. The scenario name is checked in main(), not here, and limits that depend on the scenario
// are checked by its own function.
Options parse_options(int argc, char** argv) {
    Options o;
    if (argc < 2) {
        usage_error("no scenario");
    }
    o.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        // The two flags without a value come first, because beyond them each option must be
        // followed by one.
        if (key == "--direct") {
            o.direct = true;
            continue;
        }
        if (key == "--forward") {
            o.forward = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage_error("missing value for " + key);
        }
        // Advancing i here consumes the value, so the loop does not take it for an option.
        std::string value = argv[++i];
        if (key == "--target") {
            o.target = parse_target(value);
        } else if (key == "--endpoint") {
            if (value != "rpc" && value != "channel") {
                usage_error("--endpoint is rpc or channel");
            }
            o.endpoint = value;
        } else if (key == "--size") {
            o.size = parse_size(value);
        } else if (key == "--count") {
            o.count = parse_size(value);
        } else if (key == "--warmup") {
            o.warmup = parse_size(value);
        } else if (key == "--inflight") {
            // Zero would park the sender for good, since it waits while the number in flight is at
            // least this limit.
            o.inflight = std::max<std::size_t>(1, parse_size(value));
        } else if (key == "--pairs") {
            o.pairs = std::max<std::size_t>(1, parse_size(value));
        } else if (key == "--concurrency") {
            o.concurrency = std::max<std::size_t>(1, parse_size(value));
        } else if (key == "--rooms") {
            o.rooms = std::max<std::size_t>(1, parse_size(value));
        } else if (key == "--http") {
            // Any value other than "2" selects HTTP/1.1.
            o.http = value == "2" ? 2 : 1;
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--label") {
            o.label = value;
        } else if (key == "--relay-pid") {
            o.relay_pid = static_cast<pid_t>(parse_size(value));
        } else if (key == "--direct-threads") {
            o.direct_threads = static_cast<unsigned>(std::max<std::size_t>(1, parse_size(value)));
        } else if (key == "--client-write-buffer") {
            o.client_write_buffer = std::max<std::size_t>(8, parse_size(value));
        } else if (key == "--timeout") {
            o.timeout = std::stod(value);
        } else {
            usage_error("unknown option " + key);
        }
    }
    if (o.direct && o.forward) {
        usage_error("--direct and --forward exclude each other");
    }
    // The forwarder needs two WebSocket clients in a room before it does anything; churn opens
    // only one slot, and trigger sends plain HTTP requests.
    if (o.forward && o.scenario != "throughput" && o.scenario != "rtt") {
        usage_error("--forward is for throughput and rtt");
    }
    // With --forward, main() fills in the target once the server has a port; with --direct, the
    // scenario finds the port itself.
    if (!o.direct && !o.forward && !o.target) {
        usage_error("--target is required (or --direct or --forward)");
    }
    return o;
}

// Messages per second that the generator assumes one connection may send on this endpoint.
// make_pacer() takes the safety margin off it.
std::uint32_t burst_limit(const Options& o) {
    return o.endpoint == "rpc" ? 64 : 16;
}

// Number of rooms the scenarios allow themselves at once. It bounds --pairs and --concurrency
// against a relay or forwarder, and sets how many room ids a churn worker cycles through.
std::size_t room_capacity(const Options& o) {
    return o.endpoint == "rpc" ? 8 : 4;
}

// Each connection needs a pacer of its own, since a pacer remembers when that connection may send
// next.
Pacer make_pacer(const Options& o) {
    return Pacer(burst_limit(o) - PACING_MARGIN, PACING_PERIOD);
}

// What the figures are of: the relay, or one of the reference servers.
const char* target_name(const Options& o) {
    // With --label the returned pointer refers to the string inside `o`, so it is valid only as
    // long as the options are.
    return o.direct ? "direct" : o.forward ? "forward" : o.label.c_str();
}

// The CPU of whatever serves the traffic: the relay process (--relay-pid) or the
// reference server's threads. None when unknown.
struct ServerCpu {
    // Held by reference, so the options must outlive this object. The direct server pointer may be
    // null.
    const Options& options;
    const DirectServer* direct = nullptr;
    // Gives a running total, so scenarios read it at the start and end and subtract. An in-process
    // server takes precedence over --relay-pid.
    std::optional<double> read() const {
        if (direct != nullptr) {
            return direct->cpu_seconds();
        }
        if (options.forwarder != nullptr) {
            return options.forwarder->cpu_seconds();
        }
        if (options.relay_pid) {
            return process_cpu_seconds(*options.relay_pid);
        }
        return std::nullopt;
    }
    // The part of this process's own CPU that a reference server used.
    double in_process() const {
        // Subtracting this from own_cpu_seconds() leaves the cost of the clients. For a relay in
        // another process it is 0, as its time is not part of ours.
        if (direct != nullptr) {
            return direct->cpu_seconds();
        }
        return options.forwarder != nullptr ? options.forwarder->cpu_seconds() : 0.0;
    }
};

// User plus system time of this whole process, including the threads of a reference server.
double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string fixed(double value, int digits = 3) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string optional_fixed(std::optional<double> value, int digits = 3) {
    // "na" keeps the field in the RESULT line when there is no figure, so its layout stays the
    // same.
    return value ? fixed(*value, digits) : "na";
}

// ---------------------------------------------------------------------------
// WebSocket client helpers (all on the generator's single-threaded context).

// The relay's clients, as seen from an address on loopback.
relay::client::Connector connector_for(const tcp::endpoint& endpoint) {
    // Only the address and port are taken from the endpoint.
    relay::client::BaseUrl url;
    url.host = endpoint.address().to_string();
    url.port = endpoint.port();
    return relay::client::Connector(url, std::nullopt, {});
}

// The result of one attempt. `ws` is null when the handshake failed, and the other two fields then
// tell why.
struct Opened {
    std::unique_ptr<Ws> ws;
    unsigned status = 0; // the handshake's answer, 101 on success
    std::string error;
};

// Reports a refused handshake in the result instead of throwing, because churn has to look at the
// status and try again.
asio::awaitable<Opened> open_ws(tcp::endpoint endpoint, std::string path,
                                std::size_t write_buffer) {
    // A named connector: GCC 12 mishandles temporaries inside co_await expressions.
    auto connector = connector_for(endpoint);
    auto opened = co_await Ws::open(connector, path, OPEN_LIMIT);
    if (opened.client) {
        opened.client->set_write_buffer(write_buffer);
    }
    co_return Opened{std::move(opened.client), opened.status, opened.error};
}

// For callers that cannot go on without the connection: a failed handshake becomes an exception,
// which ends the run with the status in its message.
asio::awaitable<std::unique_ptr<Ws>> open_ws_or_throw(tcp::endpoint endpoint, std::string path,
                                                      std::size_t write_buffer) {
    auto opened = co_await open_ws(endpoint, path, write_buffer);
    if (!opened.ws) {
        throw std::runtime_error("WebSocket handshake for " + path + " failed: status " +
                                 std::to_string(opened.status) + ", " + opened.error);
    }
    co_return std::move(opened.ws);
}

// Must be the first read on the connection, since it takes one message and throws on anything but
// the expected text. The error quotes at most 40 characters of what came instead, or the reason
// the connection ended.
asio::awaitable<void> expect_peer_ready(Ws& ws) {
    std::string_view text;
    auto message = co_await ws.next_view(NO_LIMIT, text);
    if (message.kind != WsMessage::Kind::Text || text != relay::client::PEER_READY) {
        throw std::runtime_error("expected \"peer-ready\", got " +
                                 (message.kind == WsMessage::Kind::Ended
                                      ? message.data
                                      : std::string(text.substr(0, 40))));
    }
}

std::string ws_path(const Options& o, const std::string& room, char slot) {
    // For example "/v1/rpc/ROOM/a". The forward server cuts off the last segment to find the room,
    // so the slot has to stay last.
    return "/v1/" + o.endpoint + "/" + room + "/" + slot;
}

// A pair in a fresh room: A's pump is running before B joins, then both are
// told "peer-ready". In direct mode only A exists; the server is B.
struct Pair {
    std::unique_ptr<Ws> a;
    std::unique_ptr<Ws> b;
};

// Opens the clients one after the other and returns once each has read its "peer-ready", so that
// text is out of the way before measuring starts.
asio::awaitable<Pair> open_pair(const Options& o, tcp::endpoint endpoint) {
    Pair pair;
    // A new random id for each pair keeps the pairs apart, both within a run and across runs.
    auto room = random_room_id();
    pair.a = co_await open_ws_or_throw(endpoint, ws_path(o, room, 'a'), o.client_write_buffer);
    // The direct server greets a lone client; the relay and the forwarder need a second one in the
    // room.
    if (!o.direct) {
        pair.b = co_await open_ws_or_throw(endpoint, ws_path(o, room, 'b'), o.client_write_buffer);
        co_await expect_peer_ready(*pair.b);
    }
    co_await expect_peer_ready(*pair.a);
    co_return pair;
}

// Runs `body` on a fresh single-threaded context with the whole-run bound.
// Returns false when the bound passed first.
template <class Body> bool run_bounded(asio::io_context& context, const Options& o, Body body) {
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(context, body(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        // Stopping here matters because the pending timer below would otherwise keep run() going
        // until the time limit.
        context.stop();
    });
    asio::steady_timer bound(context, std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.timeout)));
    bound.async_wait([&](boost::system::error_code ec) {
        // Only a timer that really expired stops the run; a cancelled one reports an error code.
        if (!ec) {
            context.stop();
        }
    });
    // Returns when the body has completed or the time is up. In the second case `finished` is
    // still false, and coroutines may be left suspended in the context.
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return finished;
}

// Scenarios call this before they compute figures, since after a timeout the end times and CPU
// readings may not have been taken.
void check_finished(bool finished, const Options& o) {
    if (!finished) {
        throw std::runtime_error("not finished within --timeout " + fixed(o.timeout, 0) + " s");
    }
}

// ---------------------------------------------------------------------------
// throughput: A sends COUNT messages of SIZE, B receives them.

struct Deliveries {
    // Bookkeeping between the sender and whoever receives. It has no lock, so it may be touched
    // only from the generator's context.
    explicit Deliveries(const asio::any_io_executor& executor) : signal(executor) {}
    std::size_t total = 0;
    std::size_t size = 0;
    // Send time by sequence number; a default time point means not sent yet.
    std::vector<Clock::time_point> sent;
    // Delivery time by sequence number; -1 means not received yet, which also exposes duplicates.
    std::vector<double> delivery_ms;
    std::size_t received = 0;
    std::size_t in_flight = 0;
    Clock::time_point last_receipt{};
    std::string failure;
    Signal signal;

    // Checks one arrival and wakes the sender. A message counts as good if its number is in range,
    // its size is right, it has been sent and it has not arrived before.
    void receipt(std::uint64_t seq, std::size_t bytes, Clock::time_point at) {
        // The range test comes first because the later ones index the vectors with seq. A message
        // too short for a number arrives as all ones and fails here.
        if (seq >= total || bytes != size || sent[seq] == Clock::time_point{} ||
            delivery_ms[seq] >= 0) {
            failure = "unexpected message (seq " + std::to_string(seq) + ", " +
                      std::to_string(bytes) + " bytes)";
        } else {
            delivery_ms[seq] = to_ms(at - sent[seq]);
        }
        // A bad message is counted too, and the signal fires, so that a sender waiting for room
        // wakes up and finds the failure.
        ++received;
        --in_flight;
        last_receipt = at;
        signal.fire();
    }
};

// B's side when a relay or forwarder is measured; in direct mode the server's callback takes its
// place. It stops by itself after the last expected message or the first failure.
asio::awaitable<void> receive_all(Ws& b, std::shared_ptr<Deliveries> d) {
    while (d->received < d->total && d->failure.empty()) {
        std::string_view data;
        auto message = co_await b.next_view(NO_LIMIT, data);
        if (message.kind == WsMessage::Kind::Ended) {
            d->failure = "receiver: " + message.data;
            // Without this wake-up the sender could wait for deliveries that will not come.
            d->signal.fire();
            co_return;
        }
        if (message.kind == WsMessage::Kind::Text) {
            continue; // a repeated "peer-ready"
        }
        std::uint64_t seq = ~0ULL;
        if (data.size() >= sizeof seq) {
            std::memcpy(&seq, data.data(), sizeof seq);
        }
        // The clock is read as soon as the message is complete, before it is checked.
        d->receipt(seq, data.size(), Clock::now());
    }
}

int run_throughput(const Options& o) {
    // The sequence number takes the first 8 bytes of a message, so nothing smaller will do.
    if (o.size < 8 || o.size > MESSAGE_LIMIT) {
        usage_error("throughput needs --size between 8 and 32M");
    }
    const std::size_t count = o.count != 0 ? o.count : 32;
    // By default 32 + 1 = 33 messages are sent, numbered 0 to 32, with number 0 as the warm-up.
    const std::size_t total = count + o.warmup;

    asio::io_context context(1);
    // Shared ownership, because the receiver coroutine, the server's callback and the handlers it
    // posts all hold it.
    auto d = std::make_shared<Deliveries>(context.get_executor());
    d->total = total;
    d->size = o.size;
    d->sent.assign(total, Clock::time_point{});
    d->delivery_ms.assign(total, -1.0);

    std::unique_ptr<DirectServer> direct;
    tcp::endpoint endpoint;
    if (o.direct) {
        direct = std::make_unique<DirectServer>(
            DirectServer::Mode::Sink, o.direct_threads,
            [&context, d](std::uint64_t seq, std::size_t size, Clock::time_point at) {
                // The callback runs on a server thread, so it only posts; the bookkeeping then
                // happens on the generator's thread. The receipt time travels along, so waiting in
                // the queue does not count as delivery time.
                asio::post(context, [d, seq, size, at] { d->receipt(seq, size, at); });
            });
        endpoint = {asio::ip::make_address("127.0.0.1"), direct->port()};
    } else {
        endpoint = *o.target;
    }
    ServerCpu server_cpu{o, direct.get()};

    Clock::time_point start{};
    std::optional<double> cpu_start;
    std::optional<double> cpu_end;
    double client_cpu_start = 0;
    double client_cpu_end = 0;
    // The lambda captures by reference, which works because this function waits in run_bounded()
    // and the coroutine is not resumed after that.
    auto finished = run_bounded(context, o, [&]() -> asio::awaitable<void> {
        auto pair = co_await open_pair(o, endpoint);
        if (pair.b) {
            // The receiver runs alongside the sender on the same thread, so the two take turns at
            // their awaits.
            asio::co_spawn(context, receive_all(*pair.b, d), asio::detached);
        }
        std::vector<char> payload(o.size);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // The product repeats every 256 bytes, and the shifted term changes every 512, so the
            // blocks of a large message are not all alike.
            payload[i] = static_cast<char>((i * 131) ^ (i >> 9));
        }
        auto pacer = make_pacer(o);
        asio::steady_timer timer(context);
        for (std::size_t i = 0; i < total && d->failure.empty(); ++i) {
            // Holds the sender while the window is full. With an inflight of 2, the third message
            // waits for the first receipt.
            while (d->in_flight >= o.inflight && d->failure.empty()) {
                co_await d->signal.wait();
            }
            if (i == o.warmup) {
                // The warm-up messages are delivered before the measured ones start.
                while (d->in_flight > 0 && d->failure.empty()) {
                    co_await d->signal.wait();
                }
            }
            // Pacing comes after the window wait and before the time stamp, so neither delay
            // counts as delivery time.
            co_await pacer.wait(timer);
            std::uint64_t seq = i;
            // Only the first 8 bytes change from message to message; the receiver copies them back
            // out the same way.
            std::memcpy(payload.data(), &seq, sizeof seq);
            auto now = Clock::now();
            // The clock and both CPU baselines start with the first measured message, when the
            // warm-up ones have already arrived.
            if (i == o.warmup) {
                start = now;
                cpu_start = server_cpu.read();
                client_cpu_start = own_cpu_seconds() - server_cpu.in_process();
            }
            // Recorded before the send is awaited, because the receiver can run during that wait
            // and may see the message before send_binary() returns here.
            d->sent[i] = now;
            ++d->in_flight;
            auto error = co_await pair.a->send_binary(
                std::string_view(payload.data(), payload.size()), NO_LIMIT);
            if (!error.empty()) {
                d->failure = "sender: " + error;
            }
        }
        // The last messages may still be on their way when the sending loop ends.
        while (d->received < total && d->failure.empty()) {
            co_await d->signal.wait();
        }
        // Read before the connections are closed, so that closing them is not part of the cost.
        cpu_end = server_cpu.read();
        client_cpu_end = own_cpu_seconds() - server_cpu.in_process();
        pair.a->close();
        if (pair.b) {
            pair.b->close();
        }
    });
    if (direct) {
        // Joins the server's threads, so no callback can post to the context after this.
        direct->stop();
    }
    check_finished(finished, o);
    if (!d->failure.empty()) {
        throw std::runtime_error(d->failure);
    }

    // delivery_ms is indexed by sequence number, so leaving out the first `warmup` entries drops
    // exactly the warm-up messages.
    std::vector<double> samples(d->delivery_ms.begin() + static_cast<long>(o.warmup),
                                d->delivery_ms.end());
    // Runs from the first measured send to the last receipt, not to the end of the last send.
    const double seconds = to_s(d->last_receipt - start);
    const double bytes = static_cast<double>(count) * static_cast<double>(o.size);
    // Megabytes here are 10^6 bytes: 32 messages of 1 MiB in 0.5 s are 33554432 / 0.5 / 1e6 =
    // 67.1.
    const double mbps = bytes / seconds / 1e6;
    std::optional<double> cpu;
    std::optional<double> cpu_per_gib;
    if (cpu_start && cpu_end) {
        cpu = *cpu_end - *cpu_start;
        // The divisor is one GiB. Those 32 MiB are 1/32 GiB, so 0.05 s of CPU time comes out as
        // 1.6 s per GiB.
        cpu_per_gib = *cpu / (bytes / 1073741824.0);
    }
    const double client_cpu = client_cpu_end - client_cpu_start;
    const char* target = target_name(o);
    std::cout << "RESULT scenario=throughput target=" << target << " endpoint=" << o.endpoint
              << " size=" << o.size << " count=" << count << " inflight=" << o.inflight
              << " seconds=" << fixed(seconds) << " mbps=" << fixed(mbps, 1)
              << " p50_ms=" << fixed(percentile(samples, 50))
              << " p90_ms=" << fixed(percentile(samples, 90))
              << " p99_ms=" << fixed(percentile(samples, 99))
              << " max_ms=" << fixed(percentile(samples, 100))
              << " server_cpu_s=" << optional_fixed(cpu)
              << " cpu_s_per_gib=" << optional_fixed(cpu_per_gib)
              << " client_cpu_s_per_gib=" << fixed(client_cpu / (bytes / 1073741824.0)) << "\n";
    std::cout << "throughput " << target << " /" << o.endpoint << ": " << count << " x " << o.size
              << " B in " << fixed(seconds, 2) << " s = " << fixed(mbps, 1)
              << " MB/s; delivery p50 " << fixed(percentile(samples, 50)) << " ms, p99 "
              << fixed(percentile(samples, 99)) << " ms; server CPU " << optional_fixed(cpu_per_gib)
              << " s/GiB\n";
    return 0;
}

// ---------------------------------------------------------------------------
// rtt: several pairs at once; A sends a small message, B echoes it.

asio::awaitable<void> echo_loop(Ws& b, std::size_t count) {
    for (std::size_t echoed = 0; echoed < count;) {
        std::string_view data;
        auto message = co_await b.next_view(NO_LIMIT, data);
        if (message.kind == WsMessage::Kind::Ended) {
            co_return;
        }
        if (message.kind == WsMessage::Kind::Text) {
            continue;
        }
        // `data` is a view, not a copy. The next read starts only after the send has completed, so
        // the bytes stay in place until then.
        auto error = co_await b.send_binary(data, NO_LIMIT);
        if (!error.empty()) {
            co_return;
        }
        ++echoed;
    }
}

// Sends one message at a time and waits for its echo, so at most one is in flight per pair. A
// failure is thrown, and the completion handler in run_rtt() picks it up.
asio::awaitable<void> ping_loop(const Options& o, Ws& a, std::size_t count, Clock::duration delay,
                                std::vector<double>& rtts) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The starting delay differs per pair, so the pairs do not send at the same moment.
    timer.expires_after(delay);
    co_await timer.async_wait(AS_TUPLE);
    auto pacer = make_pacer(o);
    std::string payload(o.size, 'r');
    for (std::size_t i = 0; i < count; ++i) {
        co_await pacer.wait(timer);
        // Taken after the pacing wait, so the round trip starts with the send itself.
        auto sent = Clock::now();
        auto error = co_await a.send_binary(payload, NO_LIMIT);
        if (!error.empty()) {
            throw std::runtime_error("rtt sender: " + error);
        }
        std::string_view echo;
        // Text messages, such as another "peer-ready", are skipped; the first binary one is taken
        // as the echo.
        for (;;) {
            auto message = co_await a.next_view(NO_LIMIT, echo);
            if (message.kind == WsMessage::Kind::Ended) {
                throw std::runtime_error("rtt reader: " + message.data);
            }
            if (message.kind == WsMessage::Kind::Binary) {
                break;
            }
        }
        // Only the size is compared, not the content.
        if (echo.size() != payload.size()) {
            throw std::runtime_error("rtt: echo of the wrong size");
        }
        if (i >= o.warmup) {
            rtts.push_back(to_ms(Clock::now() - sent));
        }
    }
}

int run_rtt(const Options& o) {
    const std::size_t size = o.size != 0 ? o.size : 64;
    // By default 200 + 1 = 201 round trips per pair, of which the first is not recorded.
    const std::size_t count = (o.count != 0 ? o.count : 200) + o.warmup;
    // Each pair occupies a room of its own. The direct server has no rooms, so there the number of
    // pairs is left open.
    if (!o.direct && o.pairs > room_capacity(o)) {
        usage_error("--pairs is at most the endpoint's room capacity");
    }
    // A copy with the real size filled in, because ping_loop() builds its payload from the
    // options.
    Options options = o;
    options.size = size;

    asio::io_context context(1);
    std::unique_ptr<DirectServer> direct;
    tcp::endpoint endpoint;
    if (o.direct) {
        direct = std::make_unique<DirectServer>(DirectServer::Mode::Echo, o.direct_threads);
        endpoint = {asio::ip::make_address("127.0.0.1"), direct->port()};
    } else {
        endpoint = *o.target;
    }
    ServerCpu server_cpu{o, direct.get()};

    // One list per pair, created in full beforehand, so the references given to the coroutines
    // stay valid.
    std::vector<std::vector<double>> rtts(o.pairs);
    std::optional<double> cpu_start;
    std::optional<double> cpu_end;
    Clock::time_point start{};
    Clock::time_point end{};
    auto finished = run_bounded(context, o, [&]() -> asio::awaitable<void> {
        std::vector<Pair> pairs;
        for (std::size_t p = 0; p < o.pairs; ++p) {
            // The pairs connect one after another and are all ready before the clock starts, so
            // handshakes are not measured.
            pairs.push_back(co_await open_pair(options, endpoint));
        }
        Signal done(context.get_executor());
        std::size_t running = o.pairs;
        std::exception_ptr failure;
        start = Clock::now();
        cpu_start = server_cpu.read();
        // Time between two messages of one pair. For rpc that is about 18.3 ms, and with four
        // pairs the second starts about 4.6 ms after the first.
        auto interval = PACING_PERIOD / (burst_limit(o) - PACING_MARGIN);
        for (std::size_t p = 0; p < o.pairs; ++p) {
            if (pairs[p].b) {
                asio::co_spawn(context, echo_loop(*pairs[p].b, count), asio::detached);
            }
            auto delay = interval * static_cast<long>(p) / static_cast<long>(o.pairs);
            asio::co_spawn(context, ping_loop(options, *pairs[p].a, count, delay, rtts[p]),
                           [&](std::exception_ptr e) {
                               // The first failure is kept and the remaining pairs run to their
                               // end.
                               if (e && !failure) {
                                   failure = e;
                               }
                               // Counted down after a failure too; otherwise the wait below would
                               // not end.
                               --running;
                               done.fire();
                           });
        }
        // Several pairs may finish before this coroutine resumes, so the counter decides and not
        // the number of wake-ups.
        while (running > 0) {
            co_await done.wait();
        }
        end = Clock::now();
        cpu_end = server_cpu.read();
        for (auto& pair : pairs) {
            pair.a->close();
            if (pair.b) {
                pair.b->close();
            }
        }
        // Thrown only after the connections are closed and the final readings taken.
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    if (direct) {
        direct->stop();
    }
    check_finished(finished, o);

    // Percentiles are taken over the samples of all pairs together; averaging those of single
    // pairs would give something else.
    std::vector<double> all;
    for (auto& samples : rtts) {
        all.insert(all.end(), samples.begin(), samples.end());
    }
    const double seconds = to_s(end - start);
    std::optional<double> cpu_us;
    if (cpu_start && cpu_end && !all.empty()) {
        // The CPU readings cover the warm-ups, so these are in the divisor as well: 4 pairs of 201
        // make 804 round trips, and 0.0402 s over them is 50 us each.
        cpu_us = (*cpu_end - *cpu_start) / static_cast<double>(o.pairs * count) * 1e6;
    }
    const char* target = target_name(o);
    std::cout << "RESULT scenario=rtt target=" << target << " endpoint=" << o.endpoint
              << " pairs=" << o.pairs << " count=" << all.size() << " size=" << size
              << " seconds=" << fixed(seconds) << " p50_ms=" << fixed(percentile(all, 50))
              << " p90_ms=" << fixed(percentile(all, 90))
              << " p99_ms=" << fixed(percentile(all, 99))
              << " max_ms=" << fixed(percentile(all, 100))
              << " server_cpu_us_per_rtt=" << optional_fixed(cpu_us, 1) << "\n";
    std::cout << "rtt " << target << " /" << o.endpoint << ": " << o.pairs << " pairs, "
              << all.size() << " round trips of " << size << " B; p50 "
              << fixed(percentile(all, 50)) << " ms, p90 " << fixed(percentile(all, 90))
              << " ms, p99 " << fixed(percentile(all, 99)) << " ms, max "
              << fixed(percentile(all, 100)) << " ms\n";
    return 0;
}

// ---------------------------------------------------------------------------
// churn: open slot "a" of a room, check the 101, close; again and again.

int run_churn(const Options& o) {
    // The default is high enough that normally --seconds ends the run.
    const std::size_t max_count = o.count != 0 ? o.count : 1'000'000;
    const std::size_t workers = o.concurrency;
    // Each worker needs at least one room of its own at a time.
    if (!o.direct && workers > room_capacity(o)) {
        usage_error("--concurrency is at most the endpoint's room capacity");
    }
    // Each worker cycles through its own room ids, so a room closed a moment
    // ago has time to be freed before it is used again.
    const std::size_t ids_per_worker = std::max<std::size_t>(1, room_capacity(o) / workers);
    constexpr std::size_t RETRY_LIMIT = 10'000; // consecutive refusals of one worker

    asio::io_context context(1);
    std::unique_ptr<DirectServer> direct;
    tcp::endpoint endpoint;
    if (o.direct) {
        direct = std::make_unique<DirectServer>(DirectServer::Mode::Hold, o.direct_threads);
        endpoint = {asio::ip::make_address("127.0.0.1"), direct->port()};
    } else {
        endpoint = *o.target;
    }
    ServerCpu server_cpu{o, direct.get()};

    // The workers change these without a lock because they share one thread.
    std::size_t handshakes = 0;
    std::size_t retries = 0;
    std::vector<double> latencies;
    std::optional<double> cpu_start;
    std::optional<double> cpu_end;
    Clock::time_point start{};
    Clock::time_point end{};
    auto finished = run_bounded(context, o, [&]() -> asio::awaitable<void> {
        const auto measured =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        Signal done(context.get_executor());
        std::size_t running = workers;
        std::exception_ptr failure;
        start = Clock::now();
        const auto deadline = start + measured;
        cpu_start = server_cpu.read();
        // Lives in this frame, which outlasts every worker it starts.
        auto worker = [&](std::vector<std::string> rooms) -> asio::awaitable<void> {
            std::size_t next = 0;
            std::size_t refused = 0;
            // Both limits are checked between attempts, so a handshake already under way at the
            // deadline is completed and counted.
            while (Clock::now() < deadline && handshakes < max_count) {
                const auto& room = rooms[next];
                auto begun = Clock::now();
                auto opened =
                    co_await open_ws(endpoint, ws_path(o, room, 'a'), o.client_write_buffer);
                if (opened.ws) {
                    opened.ws->close();
                }
                if (opened.ws) {
                    ++handshakes;
                    // Covers the whole attempt: connecting, the opening handshake and the call to
                    // close().
                    latencies.push_back(to_ms(Clock::now() - begun));
                    // Reset on success, because the limit applies to refusals in a row.
                    refused = 0;
                    next = (next + 1) % rooms.size();
                    continue;
                }
                // A refusal with 409 or 503 is tried again with the same room. The counter is
                // raised only for these two, and at the limit the refusal becomes an error like
                // any other.
                if ((opened.status == 409 || opened.status == 503) && ++refused < RETRY_LIMIT) {
                    ++retries; // not freed yet: the relay has not seen the close
                    // Going through the context's queue lets the other workers and pending closes
                    // run before the next try.
                    co_await asio::post(context, asio::use_awaitable);
                    continue;
                }
                // Ends this worker only; the others go on until the deadline, and the failure is
                // thrown after that.
                throw std::runtime_error("churn handshake failed: status " +
                                         std::to_string(opened.status) + ", " + opened.error);
            }
        };
        for (std::size_t w = 0; w < workers; ++w) {
            std::vector<std::string> rooms;
            // Random ids keep one worker from meeting the rooms of another.
            for (std::size_t k = 0; k < ids_per_worker; ++k) {
                rooms.push_back(random_room_id());
            }
            asio::co_spawn(context, worker(std::move(rooms)), [&](std::exception_ptr e) {
                if (e && !failure) {
                    failure = e;
                }
                --running;
                done.fire();
            });
        }
        while (running > 0) {
            co_await done.wait();
        }
        // Taken when the last worker is done, so `seconds` includes attempts that ran past the
        // deadline.
        end = Clock::now();
        cpu_end = server_cpu.read();
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    if (direct) {
        direct->stop();
    }
    check_finished(finished, o);

    const double seconds = to_s(end - start);
    const double rate = static_cast<double>(handshakes) / seconds;
    std::optional<double> cpu_us;
    if (cpu_start && cpu_end && handshakes > 0) {
        // Divided by successful handshakes alone, while the CPU time also contains the refused
        // attempts. Many retries therefore raise this figure.
        cpu_us = (*cpu_end - *cpu_start) / static_cast<double>(handshakes) * 1e6;
    }
    const char* target = target_name(o);
    std::cout << "RESULT scenario=churn target=" << target << " endpoint=" << o.endpoint
              << " concurrency=" << workers << " handshakes=" << handshakes
              << " retries=" << retries << " seconds=" << fixed(seconds)
              << " hs_per_s=" << fixed(rate, 1) << " p50_ms=" << fixed(percentile(latencies, 50))
              << " p99_ms=" << fixed(percentile(latencies, 99))
              << " server_cpu_us_per_hs=" << optional_fixed(cpu_us, 1) << "\n";
    std::cout << "churn " << target << " /" << o.endpoint << ": " << handshakes << " handshakes in "
              << fixed(seconds, 2) << " s = " << fixed(rate, 1) << "/s (" << workers << " at once, "
              << retries << " refused while freeing); "
              << "server CPU " << optional_fixed(cpu_us, 1) << " us per handshake\n";
    return 0;
}

// ---------------------------------------------------------------------------
// trigger: webhook round trips; an rpc client in slot "a" of each room answers.

constexpr std::string_view TRIGGER_BODY = R"({"hook":"bench-hook"})";
// answer_ok() looks for the "ok":true in this text, so the two have to be changed together.
constexpr std::string_view ANSWER = R"({"ok":true})";

std::string trigger_path(const std::string& room) {
    // The room must be the one where an answering client waits in slot "a".
    return "/v1/persona/" + room + "/bench-vault/bench-persona/automation/trigger";
}

// Replies to each binary message with the same fixed text, without looking at its content. It ends
// when the connection does, which the scenario brings about by closing it.
asio::awaitable<void> answer_loop(Ws& a, std::size_t& answered) {
    for (;;) {
        std::string_view data;
        auto message = co_await a.next_view(NO_LIMIT, data);
        if (message.kind == WsMessage::Kind::Ended) {
            co_return;
        }
        if (message.kind == WsMessage::Kind::Text) {
            continue;
        }
        auto error = co_await a.send_binary(ANSWER, NO_LIMIT);
        if (!error.empty()) {
            co_return;
        }
        ++answered;
    }
}

// The status alone is not enough: the body must also hold the answering client's text, which shows
// that the whole round trip took place.
bool answer_ok(unsigned status, std::string_view body) {
    return status == 200 && body.find("\"ok\":true") != std::string_view::npos;
}

// Sends its requests one after another over a single connection that stays open. A wrong answer is
// counted and the loop goes on; a broken connection throws.
asio::awaitable<void> http1_caller(const Options& o, tcp::endpoint endpoint, std::string room,
                                   std::size_t count, Clock::duration delay,
                                   std::vector<double>& latencies, std::size_t& errors) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Unlike the AS_TUPLE calls further down, this one throws when it fails.
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    // Sends small requests at once instead of holding them back to merge with later data.
    socket.set_option(tcp::no_delay(true));
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(delay);
    co_await timer.async_wait(AS_TUPLE);
    // The 11 means HTTP/1.1, where the connection stays open by default.
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, trigger_path(room), 11};
    request.set(bhttp::field::host,
                endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    request.set(bhttp::field::authorization, "Bearer bench-token");
    request.set(bhttp::field::content_type, "application/json");
    request.body() = std::string(TRIGGER_BODY);
    // Sets the content length from the body, so it has to come after the body is assigned. The
    // finished request is then reused in each round.
    request.prepare_payload();
    // Kept across rounds, because a read may take in bytes beyond the current response.
    beast::flat_buffer buffer;
    auto pacer = make_pacer(o);
    for (std::size_t i = 0; i < count; ++i) {
        co_await pacer.wait(timer);
        auto sent = Clock::now();
        auto [ec, n] = co_await bhttp::async_write(socket, request, AS_TUPLE);
        if (ec) {
            throw std::runtime_error("trigger caller: " + ec.message());
        }
        // A new object each time, so nothing from the previous answer is left in it.
        bhttp::response<bhttp::string_body> response;
        auto [read_ec, m] = co_await bhttp::async_read(socket, buffer, response, AS_TUPLE);
        if (read_ec) {
            throw std::runtime_error("trigger caller: " + read_ec.message());
        }
        if (!answer_ok(response.result_int(), response.body())) {
            // Wrong answers count even during the warm-up and add no latency sample.
            ++errors;
        } else if (i >= o.warmup) {
            latencies.push_back(to_ms(Clock::now() - sent));
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The callers share one session, so their requests travel as concurrent streams on one connection.
// Each caller still has one request open at a time and its own pacer.
asio::awaitable<void> h2_caller(const Options& o, std::shared_ptr<relay::client::H2Session> client,
                                std::string room, std::size_t count, Clock::duration delay,
                                std::vector<double>& latencies, std::size_t& errors) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(AS_TUPLE);
    auto pacer = make_pacer(o);
    for (std::size_t i = 0; i < count; ++i) {
        co_await pacer.wait(timer);
        auto sent = Clock::now();
        // Built anew in each round because it is moved into the call.
        relay::client::HttpRequest request;
        request.method = "POST";
        request.path = trigger_path(room);
        request.headers = {{"authorization", "Bearer bench-token"},
                           {"content-type", "application/json"}};
        request.body = std::string(TRIGGER_BODY);
        auto response = co_await client->request(std::move(request), NO_LIMIT);
        // Status 0 means that no answer came at all, which ends this caller. Any other status is
        // judged by answer_ok().
        if (response.status == 0) {
            throw std::runtime_error("trigger caller: HTTP/2 stream failed: " + response.error);
        }
        if (!answer_ok(response.status, response.body)) {
            ++errors;
        } else if (i >= o.warmup) {
            latencies.push_back(to_ms(Clock::now() - sent));
        }
    }
}

int run_trigger(const Options& o) {
    if (o.direct) {
        usage_error("trigger has no direct counterpart");
    }
    if (o.rooms > 8) {
        usage_error("--rooms is at most 8 (the rpc room capacity)");
    }
    Options options = o;
    // Answering clients always connect to the rpc endpoint, so --endpoint is overridden and paths
    // and pacing follow the rpc limits.
    options.endpoint = "rpc";
    const std::size_t count = (o.count != 0 ? o.count : 200) + o.warmup;
    // The target is set at this point: --direct was refused above and --forward during parsing.
    const tcp::endpoint endpoint = *o.target;
    ServerCpu server_cpu{o, nullptr};

    asio::io_context context(1);
    std::vector<std::vector<double>> latencies(o.rooms);
    std::size_t errors = 0;
    // Sized beforehand, because each answering coroutine keeps a reference to its own element.
    std::vector<std::size_t> answered(o.rooms, 0);
    std::optional<double> cpu_start;
    std::optional<double> cpu_end;
    Clock::time_point start{};
    Clock::time_point end{};
    auto finished = run_bounded(context, o, [&]() -> asio::awaitable<void> {
        std::vector<std::string> rooms;
        std::vector<std::unique_ptr<Ws>> answerers;
        for (std::size_t r = 0; r < o.rooms; ++r) {
            rooms.push_back(random_room_id());
            answerers.push_back(co_await open_ws_or_throw(endpoint, ws_path(options, rooms[r], 'a'),
                                                          o.client_write_buffer));
            // Each answering client is running before any request is sent. The coroutine refers to
            // the object behind the pointer, which stays put when the vector grows.
            asio::co_spawn(context, answer_loop(*answerers.back(), answered[r]), asio::detached);
        }
        std::shared_ptr<relay::client::H2Session> h2;
        if (o.http == 2) {
            auto connector = connector_for(endpoint);
            auto opened = co_await relay::client::H2Session::open(connector, OPEN_LIMIT);
            if (!opened.session) {
                throw std::runtime_error("HTTP/2 session setup failed: " + opened.error);
            }
            h2 = std::move(opened.session);
        }
        Signal done(context.get_executor());
        std::size_t running = o.rooms;
        std::exception_ptr failure;
        start = Clock::now();
        cpu_start = server_cpu.read();
        auto interval = PACING_PERIOD / (burst_limit(options) - PACING_MARGIN);
        for (std::size_t r = 0; r < o.rooms; ++r) {
            // Spreads the callers over one sending interval: with four rooms they start about 4.6
            // ms apart.
            auto delay = interval * static_cast<long>(r) / static_cast<long>(o.rooms);
            // Captures nothing that belongs to a single loop round: the variables it uses live in
            // the surrounding frame, which waits for all callers.
            auto on_done = [&](std::exception_ptr e) {
                if (e && !failure) {
                    failure = e;
                }
                --running;
                done.fire();
            };
            if (h2) {
                asio::co_spawn(context,
                               h2_caller(options, h2, rooms[r], count, delay, latencies[r], errors),
                               on_done);
            } else {
                asio::co_spawn(
                    context,
                    http1_caller(options, endpoint, rooms[r], count, delay, latencies[r], errors),
                    on_done);
            }
        }
        while (running > 0) {
            co_await done.wait();
        }
        end = Clock::now();
        cpu_end = server_cpu.read();
        if (h2) {
            h2->close();
        }
        for (auto& answerer : answerers) {
            // Closing the connections is what ends the answering loops.
            answerer->close();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    check_finished(finished, o);

    std::vector<double> all;
    for (auto& samples : latencies) {
        all.insert(all.end(), samples.begin(), samples.end());
    }
    const double seconds = to_s(end - start);
    // Includes the warm-ups, because the measured time and CPU do too: 4 rooms of 201 give 804.
    // The printed count is smaller, as it leaves out warm-ups and wrong answers.
    const double total = static_cast<double>(o.rooms * count);
    std::optional<double> cpu_us;
    if (cpu_start && cpu_end) {
        cpu_us = (*cpu_end - *cpu_start) / total * 1e6;
    }
    std::cout << "RESULT scenario=trigger target=relay http=" << o.http << " rooms=" << o.rooms
              << " count=" << all.size() << " errors=" << errors << " seconds=" << fixed(seconds)
              << " rps=" << fixed(total / seconds, 1) << " p50_ms=" << fixed(percentile(all, 50))
              << " p90_ms=" << fixed(percentile(all, 90))
              << " p99_ms=" << fixed(percentile(all, 99))
              << " max_ms=" << fixed(percentile(all, 100))
              << " server_cpu_us_per_trigger=" << optional_fixed(cpu_us, 1) << "\n";
    std::cout << "trigger relay HTTP/" << (o.http == 2 ? "2" : "1.1") << ": " << o.rooms
              << " rooms, " << all.size() << " round trips (" << errors << " failed) at "
              << fixed(total / seconds, 1) << "/s; p50 " << fixed(percentile(all, 50))
              << " ms, p90 " << fixed(percentile(all, 90)) << " ms, p99 "
              << fixed(percentile(all, 99)) << " ms\n";
    // A single wrong answer makes the program fail, although the figures have been printed.
    return errors == 0 ? 0 : 1;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    try {
        // Declared outside the scenario calls, so the server runs until they have returned and its
        // destructor then stops it.
        std::unique_ptr<bench::ForwardServer> forwarder;
        if (options.forward) {
            forwarder = std::make_unique<bench::ForwardServer>();
            // From here on the scenarios treat the forwarder like any other target; the pointer
            // set below serves only to read its CPU time.
            options.target = {bench::asio::ip::make_address("127.0.0.1"), forwarder->port()};
            options.forwarder = forwarder.get();
        }
        if (options.scenario == "throughput") {
            return bench::run_throughput(options);
        }
        if (options.scenario == "rtt") {
            return bench::run_rtt(options);
        }
        if (options.scenario == "churn") {
            return bench::run_churn(options);
        }
        if (options.scenario == "trigger") {
            return bench::run_trigger(options);
        }
        // Does not return, so there is no path out of this block without a result.
        bench::usage_error("unknown scenario " + options.scenario);
    } catch (const std::exception& error) {
        // Failures in a scenario or in starting the forwarder end up here as one line on stderr.
        std::cerr << "relay-bench " << options.scenario << ": " << error.what() << "\n";
        return 1;
    }
}
