// Arbitrary frames from a WebSocket client into the real socket pump.
//
// Each input: a peer takes one slot of a room (rpc or channel) with a real
// handshake; the fuzzed client takes the other slot with a raw upgrade request
// (its frames sent after the 101, or pipelined right behind the request), then
// sends the input's frames and half-closes. Optionally a trigger is pending
// for the room, and the peer sends messages of its own meanwhile.
//
// First byte of the input (the mode):
//   bit 0  endpoint: 0 channel, 1 rpc
//   bit 1  fuzzed slot: 0 "a" (peer in "b"), 1 "b" (peer in "a")
//   bit 2  frames: 0 the rest of the input verbatim, 1 built from records
//   bit 3  a trigger is pending for the room (rpc only)
//   bit 4  the peer sends messages to the fuzzed client
//   bit 5  frames pipelined behind the upgrade request
//   bit 6  the fuzzed client does not read (the relay's writes to it stall)
//
// Checked after the fuzzed connection ends: its slot is released (the room is
// gone or holds only the peer); every text the peer saw is "peer-ready"; while
// a trigger is pending, nothing of slot "b" reaches slot "a". With built
// frames (and no raw bytes among them) the peer received exactly the binary
// messages sent, in order, possibly with some missing (rpc: any in order;
// channel: only a tail), and the pending trigger got slot "a"'s first one.
// Once the peer leaves too, the registry is empty.

#include "relay/registry/pending_triggers.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace relay::fuzz;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const std::string ROOM(43, 'Z');

// ---- frames ----

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return used_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[used_++]; }
    std::string_view take(std::size_t n) {
        n = std::min(n, size_ - std::min(used_, size_));
        std::string_view out(reinterpret_cast<const char*>(data_ + used_), n);
        used_ += n;
        return out;
    }
    std::string_view rest() { return take(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

enum Opcode : std::uint8_t {
    CONT = 0x0,
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xA
};

// One client frame. `declared` may exceed the payload (a frame cut short).
std::string frame(bool fin, std::uint8_t opcode, std::string_view payload, bool masked,
                  std::uint32_t key, std::optional<std::uint64_t> declared = std::nullopt) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    std::uint64_t length = declared.value_or(payload.size());
    std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    if (length < 126) {
        out.push_back(static_cast<char>(mask_bit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    unsigned char key_bytes[4] = {
        static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
        static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    if (masked) {
        out.append(reinterpret_cast<const char*>(key_bytes), 4);
    }
    std::size_t start = out.size();
    out.append(payload);
    if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) {
            out[start + i] = static_cast<char>(out[start + i] ^ key_bytes[i % 4]);
        }
    }
    return out;
}

// A payload that differs from message to message.
std::string payload_for(std::size_t index, std::size_t length) {
    std::string out(length, '\0');
    std::uint64_t x = index * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = 0; i < length; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, length - i));
    }
    return out;
}

struct Built {
    std::string bytes;
    std::vector<std::string> binaries; // whole binary messages, in order
    bool framed = true;                // false once raw bytes may have shifted the framing
};

// Records: an op byte, a length byte, then what the op needs.
Built build_frames(Input& input) {
    Built built;
    std::uint32_t key = 0x5A17C0DEU;
    while (!input.empty() && built.bytes.size() < (2U << 20)) {
        std::uint8_t op = input.byte();
        std::size_t length = input.byte();
        if ((op & 0x08) != 0) {
            length *= 257; // up to 64 KiB
        }
        if ((op & 0x18) == 0x18) {
            length *= 4; // up to 256 KiB
        }
        bool masked = (op & 0x20) == 0; // an unmasked client frame is a protocol error
        key = key * 1664525U + 1013904223U;
        switch (op & 0x07) {
        case 0: {
            auto payload = payload_for(built.binaries.size(), length);
            built.bytes += frame(true, BINARY, payload, masked, key);
            built.binaries.push_back(std::move(payload));
            break;
        }
        case 1:
            built.bytes += frame(true, TEXT, input.take(length % 200), masked, key);
            break;
        case 2:
        case 3:
            built.bytes +=
                frame(true, (op & 0x07) == 2 ? PING : PONG,
                      payload_for(99, std::min<std::size_t>(length, 125 + (op >> 7))), masked, key);
            break;
        case 4: {
            // One binary message in three frames, with a control frame in between.
            auto payload = payload_for(built.binaries.size(), length);
            std::size_t cut = payload.size() / 3;
            built.bytes +=
                frame(false, BINARY, std::string_view(payload).substr(0, cut), masked, key);
            if ((op & 0x40) != 0) {
                built.bytes += frame(true, PING, "mid", masked, key);
            }
            built.bytes +=
                frame(false, CONT, std::string_view(payload).substr(cut, cut), masked, key);
            built.bytes +=
                frame(true, CONT, std::string_view(payload).substr(2 * cut), masked, key);
            built.binaries.push_back(std::move(payload));
            break;
        }
        case 5: {
            std::string body = "\x03\xE8";
            body += input.take(length % 8);
            built.bytes += frame(true, CLOSE, body, masked, key);
            break;
        }
        case 6: {
            auto raw = input.take(length % 64);
            built.framed = built.framed && raw.empty();
            built.bytes += raw;
            break;
        }
        default:
            // A frame announced longer than what follows: the input ends in it.
            built.bytes += frame(true, BINARY, payload_for(0, length / 2), masked, key,
                                 length + 1 + (op >> 6));
            return built;
        }
    }
    return built;
}

// ---- the peer: a real WebSocket client ----

struct Peer {
    explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    std::vector<std::string> binaries;
    std::vector<std::string> texts;
    bool open = false;
    bool ended = false;
};

asio::awaitable<void> peer_read(std::shared_ptr<Peer> peer) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await peer->ws.async_read(buffer, AS_TUPLE);
        if (ec) {
            break;
        }
        std::string data(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        (peer->ws.got_text() ? peer->texts : peer->binaries).push_back(std::move(data));
    }
    peer->ended = true;
}

asio::awaitable<void> peer_send(std::shared_ptr<Peer> peer, std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
        peer->ws.binary(true);
        auto payload = payload_for(1000 + i, size);
        auto [ec, n] = co_await peer->ws.async_write(asio::buffer(payload), AS_TUPLE);
        if (ec) {
            break;
        }
    }
}

std::string upgrade_request(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The room's two positions as the registry holds them: present, and which serial.
struct RoomView {
    bool present = false;
    bool occupied[2] = {false, false};
};

RoomView view(relay::registry::RoomTable& table) {
    std::lock_guard lock(table.mutex);
    RoomView out;
    auto found = table.rooms.find(ROOM);
    if (found != table.rooms.end()) {
        out.present = true;
        out.occupied[0] = found->second.slots[0].has_value();
        out.occupied[1] = found->second.slots[1].has_value();
    }
    return out;
}

// Whether `got` is `sent` with some elements left out (order kept); with
// `prefix`, only a tail may be missing.
bool is_ordered_part(const std::vector<std::string>& got, const std::vector<std::string>& sent,
                     bool prefix) {
    std::size_t j = 0;
    for (const auto& message : got) {
        while (j < sent.size() && sent[j] != message) {
            if (prefix) {
                return false;
            }
            ++j;
        }
        if (j == sent.size()) {
            return false;
        }
        ++j;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LoopbackHarness harness;
    if (size == 0) {
        return 0;
    }
    Input input(data, size);
    const std::uint8_t mode = input.byte();
    const bool rpc = (mode & 0x01) != 0;
    const std::size_t fuzzed_slot = (mode & 0x02) != 0 ? 1 : 0;
    const std::size_t peer_slot = 1 - fuzzed_slot;
    const bool structured = (mode & 0x04) != 0;
    const bool trigger_pending = rpc && (mode & 0x08) != 0;
    const bool peer_talks = (mode & 0x10) != 0;
    const bool pipelined = (mode & 0x20) != 0;
    const bool fuzzed_reads = (mode & 0x40) == 0;
    const std::size_t peer_messages = peer_talks ? 1 + input.byte() % 8 : 0;
    const std::size_t peer_message_size = peer_talks ? 1 + input.byte() * 256U : 0;

    Built built;
    if (structured) {
        built = build_frames(input);
    } else {
        built.bytes = std::string(input.rest());
    }

    auto& state = harness.state();
    auto& table = rpc ? *state.rpc_rooms : *state.channel_rooms;
    const std::string base = rpc ? "/v1/rpc/" + ROOM + "/" : "/v1/channel/" + ROOM + "/";
    const char* slot_names[2] = {"a", "b"};

    // The peer joins first, with a real handshake.
    auto peer_end = harness.connect();
    auto peer = std::make_shared<Peer>(std::move(peer_end->socket));
    peer->ws.read_message_max(64U << 20);
    asio::co_spawn(
        harness.context(),
        [peer, path = base + slot_names[peer_slot]]() -> asio::awaitable<void> {
            auto [ec] = co_await peer->ws.async_handshake("relay", path, AS_TUPLE);
            peer->open = !ec;
            peer->ended = !!ec;
        },
        asio::detached);
    RELAY_FUZZ_CHECK(harness.run_until([&] { return peer->open || peer->ended; }, PATIENCE));
    RELAY_FUZZ_CHECK(peer->open);
    asio::co_spawn(harness.context(), peer_read(peer), asio::detached);

    std::optional<relay::registry::AnswerReceiver> answer;
    if (trigger_pending) {
        auto [sender, receiver] =
            relay::registry::make_answer_channel(harness.context().get_executor());
        RELAY_FUZZ_CHECK(
            relay::registry::register_trigger(*state.pending_triggers, ROOM, std::move(sender)) ==
            relay::registry::RegisterOutcome::Registered);
        answer.emplace(std::move(receiver));
    }

    // The fuzzed client: a raw upgrade request, then the frames.
    auto client = harness.connect();
    client->keep_received = true;
    const std::string request = upgrade_request(base + slot_names[fuzzed_slot]);
    const std::string together = request + built.bytes;
    if (fuzzed_reads) {
        asio::co_spawn(harness.context(), read_to_end(client), asio::detached);
    }
    if (pipelined) {
        asio::co_spawn(harness.context(), write_then_shut(client, together), asio::detached);
    } else {
        asio::co_spawn(
            harness.context(),
            [client, &request]() -> asio::awaitable<void> {
                co_await asio::async_write(client->socket, asio::buffer(request), AS_TUPLE);
            },
            asio::detached);
    }
    if (!fuzzed_reads) {
        // Reads the 101 only, then stops reading.
        asio::co_spawn(
            harness.context(),
            [client]() -> asio::awaitable<void> {
                std::array<char, 512> chunk{};
                while (client->received.find("\r\n\r\n") == std::string::npos) {
                    auto [ec, n] =
                        co_await client->socket.async_read_some(asio::buffer(chunk), AS_TUPLE);
                    if (ec) {
                        break;
                    }
                    client->received.append(chunk.data(), n);
                }
                client->reading_done = true;
            },
            asio::detached);
    }
    RELAY_FUZZ_CHECK(harness.run_until(
        [&] {
            return client->received.find("\r\n\r\n") != std::string::npos || client->reading_done;
        },
        PATIENCE));
    if (!client->received.starts_with("HTTP/1.1 101 ")) {
        // Known: bytes pipelined behind the request that do not fit the
        // WebSocket stream's 1536-byte read buffer (with the 144-byte request
        // the relay hands it) make the handshake fail; the connection then
        // ends without an answer. Anything else must switch.
        RELAY_FUZZ_CHECK(pipelined && built.bytes.size() > 1536 - 144);
        RELAY_FUZZ_CHECK(harness.run_until(
            [&] {
                auto room = view(table);
                return !room.present || !room.occupied[fuzzed_slot];
            },
            PATIENCE));
        if (answer) {
            relay::registry::take_trigger(*state.pending_triggers, ROOM);
        }
        boost::system::error_code ignored;
        peer->ws.next_layer().close(ignored);
        client->close();
        harness.finish({client});
        return 0;
    }
    if (!pipelined) {
        asio::co_spawn(harness.context(), write_then_shut(client, built.bytes), asio::detached);
    }
    if (peer_talks) {
        asio::co_spawn(harness.context(), peer_send(peer, peer_messages, peer_message_size),
                       asio::detached);
    }

    // The fuzzed connection must end, and release its slot, on its own.
    auto released = [&] {
        auto room = view(table);
        return !room.present || !room.occupied[fuzzed_slot];
    };
    if (!harness.run_until([&] { return client->writing_done && released(); }, PATIENCE)) {
        client->close();
        RELAY_FUZZ_CHECK(harness.run_until(released, PATIENCE));
    }
    auto room = view(table);
    RELAY_FUZZ_CHECK(!room.present || (room.occupied[peer_slot] && !room.occupied[fuzzed_slot]));

    // Let what is still in flight to the peer arrive, then check what it got.
    harness.settle();
    for (const auto& text : peer->texts) {
        RELAY_FUZZ_CHECK(text == "peer-ready");
    }
    if (trigger_pending && fuzzed_slot == 1 && !peer_talks) {
        // Slot "b"'s messages are dropped while a trigger is pending (a
        // talking peer in slot "a" answers it with its first message).
        RELAY_FUZZ_CHECK(peer->binaries.empty());
    }
    if (structured && built.framed) {
        std::vector<std::string> forwarded = built.binaries;
        std::optional<std::string> answered;
        if (answer) {
            answer->channel->try_receive([&](boost::system::error_code ec, std::string got) {
                if (!ec) {
                    answered = std::move(got);
                }
            });
        }
        if (trigger_pending && fuzzed_slot == 0) {
            // Slot "a"'s first binary message is the answer; only later ones travel.
            if (answered) {
                RELAY_FUZZ_CHECK(!forwarded.empty() && *answered == forwarded.front());
                forwarded.erase(forwarded.begin());
            } else {
                RELAY_FUZZ_CHECK(peer->binaries.empty());
            }
        }
        RELAY_FUZZ_CHECK(is_ordered_part(peer->binaries, forwarded, !rpc));
    }
    if (answer) {
        relay::registry::take_trigger(*state.pending_triggers, ROOM);
        answer.reset();
    }

    // The peer leaves; then nothing may remain.
    {
        boost::system::error_code ignored;
        peer->ws.next_layer().close(ignored);
    }
    client->close();
    harness.finish({client});
    return 0;
}
