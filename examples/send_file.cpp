// Sends a file from one client to another through the relay, with the C++
// client library: both take a slot of the same room ("auto": a, then b), the
// sender sends the whole file as one message (the library cuts it into
// chunks, paces them and waits for the receiver's acknowledgements), the
// receiver writes it out.
//
//   vostrel-relay-send-file [--ticket TICKET] [--invitation TEXT] BASE_URL ROOM send FILE
//   vostrel-relay-send-file [--ticket TICKET] [--invitation TEXT] BASE_URL ROOM receive FILE
//
// TICKET: the front's access ticket for the room, for both slots ("ab"),
// when the front's tickets are on. TEXT: an invitation (<room>.<key>): the
// file goes end-to-end encrypted, in the invitation's room (ROOM is then "-"
// or that room).
//
// Prints one line with the time to pair (to "peer-ready": an encrypted
// pairing's handshake is part of the transfer) and the transfer's rate and
// time; exit 0 on success, 1 when the relay connection ended first, 2 for a
// usage error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <vostrel_relay_client/invitation.hpp>
#include <vostrel_relay_client/peer.hpp>

namespace asio = boost::asio;
using namespace relay::client;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(bool sending, std::size_t bytes, char slot, double paired_ms, double seconds,
            bool encrypted) {
    std::printf("%s %zu bytes in slot %c%s: paired in %.1f ms, %.0f MB/s (%.1f ms)\n",
                sending ? "sent" : "received", bytes, slot, encrypted ? ", encrypted" : "",
                paired_ms, bytes / 1e6 / seconds, seconds * 1000);
}

asio::awaitable<int> run(std::string base, std::string room, bool sending, std::string file,
                         PeerOptions options) {
    auto start = Clock::now();
    auto joined = co_await Peer::join(base, room, "auto", options);
    if (!joined.peer) {
        std::cerr << "join: " << ending_name(joined.ending.kind) << ' ' << joined.ending.status
                  << ' ' << joined.ending.detail << '\n';
        co_return 1;
    }
    auto paired_ms = ms_since(start);
    auto& peer = *joined.peer;
    std::string data;
    if (sending) {
        // Read whole before the clock starts: the rate is the transfer's.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        data.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
    }
    auto transfer = Clock::now();
    std::size_t bytes = 0;
    if (sending) {
        bytes = data.size();
        if (auto ended = co_await peer.send(std::move(data))) {
            std::cerr << "send: " << ending_name(ended->kind) << '\n';
            co_return 1;
        }
    } else {
        auto got = co_await peer.receive();
        if (auto* ended = std::get_if<Ending>(&got)) {
            std::cerr << "receive: " << ending_name(ended->kind) << '\n';
            co_return 1;
        }
        data = std::move(std::get<std::string>(got));
        bytes = data.size();
    }
    auto seconds = ms_since(transfer) / 1000;
    if (!sending) {
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    }
    co_await peer.close();
    report(sending, bytes, peer.slot(), paired_ms, seconds, peer.encrypted());
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    PeerOptions options;
    std::string usage;
    while (argc > 2 && (std::string_view(argv[1]) == "--ticket" ||
                        std::string_view(argv[1]) == "--invitation")) {
        if (std::string_view(argv[1]) == "--ticket") {
            options.ticket = argv[2];
        } else {
            auto parsed = noise::parse_invitation(argv[2]);
            if (!parsed.invitation) {
                usage = "not an invitation: " + parsed.reason;
            }
            options.invitation = parsed.invitation;
        }
        argc -= 2;
        argv += 2;
    }
    std::string mode = argc == 5 ? argv[3] : "";
    std::string room = argc == 5 ? argv[2] : "";
    if (options.invitation && room == "-") {
        room = options.invitation->room;
    }
    if (options.invitation && room != options.invitation->room) {
        usage = "ROOM is not the invitation's";
    }
    if ((mode != "send" && mode != "receive") || !usage.empty()) {
        if (!usage.empty()) {
            std::cerr << usage << '\n';
        }
        std::cerr << "usage: vostrel-relay-send-file [--ticket TICKET] [--invitation TEXT] "
                     "BASE_URL ROOM send|receive FILE\n";
        return 2;
    }
    asio::io_context io;
    int status = 1;
    asio::co_spawn(io, run(argv[1], room, mode == "send", argv[4], options),
                   [&](std::exception_ptr error, int result) { status = error ? 1 : result; });
    io.run();
    return status;
}
