// Answers automation triggers of one room with the C++ client library: holds
// slot "a" of the rpc room, checks each trigger's bearer token against TOKEN,
// and answers {"hook":ID,"ok":true,"vault":VAULT}; a wrong token is answered
// UNAUTHORIZED (the caller gets 401). Prints "ready" once it holds the slot
// and one line per trigger.
//
//   vostrel-relay-answer-triggers [--ticket TICKET] BASE_URL ROOM TOKEN [COUNT]
//
// TICKET: the front's access ticket for slot "a" of the rpc room, when the
// front's tickets are on (the triggers themselves take none).
//
// With COUNT, it returns after that many triggers (exit 0); otherwise it runs
// until the slot cannot be had again (exit 1).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <string>
#include <string_view>

#include <vostrel_relay_client/responder.hpp>

namespace asio = boost::asio;
using namespace relay::client;

namespace {

asio::awaitable<std::string> answer(TriggerRequest request) {
    co_return "{\"hook\":" + json_string(request.id) +
        ",\"ok\":true,\"vault\":" + json_string(request.vault) + "}";
}

} // namespace

int main(int argc, char** argv) {
    ResponderOptions options;
    if (argc > 2 && std::string_view(argv[1]) == "--ticket") {
        options.ticket = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: vostrel-relay-answer-triggers [--ticket TICKET] BASE_URL ROOM TOKEN "
                     "[COUNT]\n";
        return 2;
    }
    std::string token = argv[3];
    options.max_triggers = argc == 5 ? std::stoul(argv[4]) : 0;
    auto check = [token](std::string_view given, const TriggerRequest&) {
        return token_matches(token, given);
    };
    auto report = [](std::string_view what, const TriggerRequest& request) {
        std::cout << (what == "joined" ? "ready" : std::string(what) + " " + request.id)
                  << std::endl;
    };
    asio::io_context io;
    Ending ending;
    asio::co_spawn(
        io, respond(argv[1], argv[2], check, answer, options, report),
        [&](std::exception_ptr error, Ending result) { ending = error ? Ending{} : result; });
    io.run();
    if (ending.kind != EndingKind::Closed) {
        std::cerr << "ended: " << ending_name(ending.kind) << ' ' << ending.status << ' '
                  << ending.detail << '\n';
        return 1;
    }
    return 0;
}
