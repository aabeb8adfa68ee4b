/*
 * Checks the relay's shared tables: rooms with two slots, the bounded queues that carry messages
 * to their occupants, and triggers waiting for an answer. A claim puts the sending end of a queue
 * into a slot, the other occupant reaches it through peer_sender, and the serial given at the
 * claim is needed to release it. Triggers work alike with an answer channel, which identifies the
 * entry when it is withdrawn. The tests call the functions directly and read queues with
 * try_receive, so the io_context only lends its executor and is never run.
 */
#include "relay/registry/pending_triggers.hpp"
#include "relay/registry/relay_state.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::registry {
namespace {

// 43 characters is the length a valid id must have, so a test can name its rooms by one letter and
// still use ids the relay would accept.
std::string room(char c) {
    return std::string(43, c);
}

// Copies the payload into a string of its own, so the result may outlive the message, as it must
// in drain.
std::string text_of(const WsMessage& message) {
    auto data = message.payload.cdata();
    return std::string(static_cast<const char*>(data.data()), data.size());
}

// Everything waiting in a queue right now, as (kind, text) pairs.
std::vector<std::pair<MessageKind, std::string>> drain(OutboundReceiver& receiver) {
    std::vector<std::pair<MessageKind, std::string>> got;
    // try_receive calls the handler before it returns and gives false once nothing is waiting,
    // which ends the loop. An empty result therefore means an empty queue, with no waiting
    // involved.
    while (receiver.channel().try_receive(
        [&](boost::system::error_code, WsMessage m) { got.emplace_back(m.kind, text_of(m)); })) {
    }
    return got;
}

TEST(RoomId, Validation) {
    // The mixed row has 11 + 32 = 43 characters and covers both ends of the allowed ranges. In the
    // last row 41 letters and a two-byte UTF-8 character also make 43 bytes, so it is refused for
    // its characters and not its length.
    const std::vector<std::pair<std::string, bool>> cases = {
        {room('A'), true},
        {"abcXYZ019-_" + std::string(32, 'q'), true},
        {std::string(42, 'A'), false},
        {std::string(44, 'A'), false},
        {"", false},
        {std::string(42, 'A') + "+", false},
        {std::string(42, 'A') + "/", false},
        {std::string(42, 'A') + "=", false},
        {std::string(41, 'A') + "\xC3\xA9", false},
    };
    for (const auto& [id, valid] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_valid_room_id(id), valid);
    }
    EXPECT_EQ(slot_index("a"), 0U);
    EXPECT_EQ(slot_index("b"), 1U);
    for (const char* bad : {"A", "c", "ab", ""}) {
        EXPECT_FALSE(slot_index(bad).has_value()) << bad;
    }
}

// Gives each test an empty relay state. Claims go through the helper below, which keeps the
// receiving ends.
class Registry : public ::testing::Test {
protected:
    // A claim with a fresh queue; the receiver is kept so the queue stays open.
    ClaimOutcome claim(EndpointKind kind, const std::string& id, std::size_t index,
                       std::uint64_t serial) {
        auto [sender, receiver] = make_outbound_queue(context_.get_executor());
        auto outcome = claim_slot(state_.rooms_of(kind), kind, id, index, serial, sender);
        // Receivers are kept in the order of the calls, refused claims included, so receivers_[2]
        // belongs to the third call and not to a slot number.
        receivers_.push_back(std::move(receiver));
        return outcome;
    }

    // Declared first and so destroyed last: the queues in the other two members are built on its
    // executor.
    boost::asio::io_context context_;
    RelayState state_ = RelayState::create();
    std::vector<OutboundReceiver> receivers_;
};

TEST_F(Registry, CapacityPerEndpointAndIndependence) {
    // Four rooms fill the channel table. One slot in each is enough, since the limit counts rooms
    // and not connections.
    for (char c = 'a'; c < 'a' + 4; ++c) {
        EXPECT_EQ(claim(EndpointKind::Channel, room(c), 0, 1), ClaimOutcome::Claimed);
    }
    EXPECT_EQ(claim(EndpointKind::Channel, room('z'), 0, 1), ClaimOutcome::TableFull);
    // An existing room is never refused for capacity.
    EXPECT_EQ(claim(EndpointKind::Channel, room('a'), 1, 2), ClaimOutcome::Claimed);

    // The rpc table is independent: the same ids, and eight rooms in all.
    for (char c = 'a'; c < 'a' + 8; ++c) {
        EXPECT_EQ(claim(EndpointKind::Rpc, room(c), 0, 1), ClaimOutcome::Claimed);
    }
    EXPECT_EQ(claim(EndpointKind::Rpc, room('z'), 0, 1), ClaimOutcome::TableFull);
    // The refused room 'z' left no entry behind in either table, and the second occupant of room
    // 'a' added none.
    EXPECT_EQ(state_.channel_rooms->rooms.size(), 4U);
    EXPECT_EQ(state_.rpc_rooms->rooms.size(), 8U);
}

// A slot belongs to the serial that claimed it. This keeps a connection that ends late from
// freeing a slot that someone else has taken in the meantime.
TEST_F(Registry, SlotInUseUntilReleasedBySameSerial) {
    auto& table = *state_.channel_rooms;
    EXPECT_EQ(claim(EndpointKind::Channel, room('r'), 0, 10), ClaimOutcome::Claimed);
    EXPECT_EQ(claim(EndpointKind::Channel, room('r'), 0, 11), ClaimOutcome::SlotInUse);

    // A stale serial changes nothing.
    release_slot(table, room('r'), 0, 9);
    EXPECT_EQ(claim(EndpointKind::Channel, room('r'), 0, 12), ClaimOutcome::SlotInUse);

    EXPECT_EQ(claim(EndpointKind::Channel, room('r'), 1, 13), ClaimOutcome::Claimed);
    // With the right serial slot 0 becomes free, but the room has to stay because slot 1 is still
    // occupied.
    release_slot(table, room('r'), 0, 10);
    ASSERT_EQ(table.rooms.count(room('r')), 1U);
    EXPECT_TRUE(table.rooms.at(room('r')).slots[1].has_value());
    EXPECT_EQ(claim(EndpointKind::Channel, room('r'), 0, 14), ClaimOutcome::Claimed);

    release_slot(table, room('r'), 0, 14);
    release_slot(table, room('r'), 1, 13);
    // The room goes with its last occupant. If empty rooms stayed, they would count towards the
    // capacity that ReleasingLastOccupantFreesCapacity depends on.
    EXPECT_TRUE(table.rooms.empty());
    // Releasing what is gone is harmless.
    release_slot(table, room('r'), 1, 13);
}

TEST_F(Registry, ReleasingLastOccupantFreesCapacity) {
    for (char c = 'a'; c < 'a' + 4; ++c) {
        claim(EndpointKind::Channel, room(c), 0, 1);
    }
    EXPECT_EQ(claim(EndpointKind::Channel, room('z'), 0, 2), ClaimOutcome::TableFull);
    release_slot(*state_.channel_rooms, room('a'), 0, 1);
    EXPECT_EQ(claim(EndpointKind::Channel, room('z'), 0, 2), ClaimOutcome::Claimed);
}

TEST_F(Registry, AnnouncePeerReadyOncePerPair) {
    auto& table = *state_.channel_rooms;
    using Got = std::vector<std::pair<MessageKind, std::string>>;
    const Got ready{{MessageKind::Text, "peer-ready"}};
    claim(EndpointKind::Channel, room('r'), 0, 1);
    announce_peer_ready(table, room('r'));
    EXPECT_TRUE(drain(receivers_[0]).empty()) << "one occupant hears nothing";

    // Both pumps of a pair announce; only the first one sends.
    claim(EndpointKind::Channel, room('r'), 1, 2);
    announce_peer_ready(table, room('r'));
    announce_peer_ready(table, room('r'));
    EXPECT_EQ(drain(receivers_[0]), ready);
    EXPECT_EQ(drain(receivers_[1]), ready);

    // A new occupant of a freed slot is a new pair, announced again. A full
    // queue loses its copy; the other one still gets it.
    release_slot(table, room('r'), 1, 2);
    // Announcing while only slot 0 is occupied must not mark the room as done, or the pair formed
    // by the next claim would never be told.
    announce_peer_ready(table, room('r'));
    claim(EndpointKind::Channel, room('r'), 1, 3);
    // Asking as slot 1 returns the sender of slot 0, so the loop below fills the queue of
    // receivers_[0].
    auto a = peer_sender(table, room('r'), 1);
    ASSERT_TRUE(a.has_value());
    // A queue holds eight messages; the ninth is refused at once and does not wait for room.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(a->try_send(make_message(MessageKind::Binary, "x")));
    }
    EXPECT_FALSE(a->try_send(make_message(MessageKind::Binary, "overflow")));
    announce_peer_ready(table, room('r'));
    announce_peer_ready(table, room('r'));
    // The eight fillers and no "peer-ready": the notice was dropped for the full queue, and the
    // second call did not try again.
    EXPECT_EQ(drain(receivers_[0]).size(), 8U);
    EXPECT_EQ(drain(receivers_[2]), ready);
    announce_peer_ready(table, room('r'));
    EXPECT_TRUE(drain(receivers_[0]).empty()) << "a pair is not announced again";
}

TEST_F(Registry, PeerSender) {
    auto& table = *state_.rpc_rooms;
    EXPECT_FALSE(peer_sender(table, room('r'), 0).has_value()) << "no room";
    claim(EndpointKind::Rpc, room('r'), 0, 1);
    EXPECT_FALSE(peer_sender(table, room('r'), 0).has_value()) << "no peer";
    claim(EndpointKind::Rpc, room('r'), 1, 2);
    // The index names the asking side, so 0 yields the sender of slot 1.
    auto to_b = peer_sender(table, room('r'), 0);
    ASSERT_TRUE(to_b.has_value());
    EXPECT_TRUE(to_b->try_send(make_message(MessageKind::Binary, "hello")));
    using Got = std::vector<std::pair<MessageKind, std::string>>;
    EXPECT_EQ(drain(receivers_[1]), (Got{{MessageKind::Binary, "hello"}}));
    EXPECT_TRUE(drain(receivers_[0]).empty());

    // Once the receiver is gone, sends fail even through a copy taken earlier.
    receivers_[1] = OutboundReceiver{};
    EXPECT_FALSE(to_b->try_send(make_message(MessageKind::Binary, "late")));
}

TEST_F(Registry, FailedSendLeavesMessageWithCaller) {
    auto [sender, receiver] = make_outbound_queue(context_.get_executor());
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(sender.try_send(make_message(MessageKind::Binary, "x")));
    }
    auto message = make_message(MessageKind::Binary, "kept");
    const void* before = message.payload.cdata().data();
    // Passed without std::move, because a refused message must still belong to the caller, who may
    // want to send it another way.
    EXPECT_FALSE(sender.try_send(message));
    EXPECT_EQ(text_of(message), "kept");
    // The same address means the payload stayed in its buffer, not merely that an equal copy was
    // put back.
    EXPECT_EQ(message.payload.cdata().data(), before);
}

TEST_F(Registry, ForwardedPayloadIsNotCopied) {
    auto [sender, receiver] = make_outbound_queue(context_.get_executor());
    // 4096 bytes are far more than a string keeps inside itself, so the payload lives on the heap
    // and its address can survive a move.
    auto message = make_message(MessageKind::Binary, std::string(4096, 'p'));
    const void* address = message.payload.cdata().data();
    ASSERT_TRUE(sender.try_send(std::move(message)));
    const void* received = nullptr;
    receiver.channel().try_receive(
        [&](boost::system::error_code, WsMessage m) { received = m.payload.cdata().data(); });
    // The addresses are only compared, never read through, since the received message is gone once
    // the handler returns.
    EXPECT_EQ(received, address);
}

TEST(Serials, UniqueAndIncreasing) {
    auto first = next_connection_serial();
    auto second = next_connection_serial();
    // The first serial is not fixed, because the counter is shared by the whole process and
    // another caller may have used it before. What counts is that it starts at 1 or above and goes
    // up by one.
    EXPECT_GE(first, 1U);
    EXPECT_EQ(second, first + 1);
}

TEST(PendingTriggers, RegisterTakeHasAndWithdraw) {
    boost::asio::io_context context;
    PendingTriggerTable table;
    // Two separate channels for one room: the first gets registered, the second is refused and
    // then serves as the foreign channel in the withdrawal below. Comparing channels keeps a
    // refused trigger from removing the entry of the one that is waiting.
    auto [first, first_receiver] = make_answer_channel(context.get_executor());
    auto [second, second_receiver] = make_answer_channel(context.get_executor());

    EXPECT_FALSE(take_trigger(table, room('r')).has_value());
    EXPECT_EQ(register_trigger(table, room('r'), std::move(first)), RegisterOutcome::Registered);
    EXPECT_EQ(register_trigger(table, room('r'), std::move(second)),
              RegisterOutcome::AlreadyPending);
    EXPECT_TRUE(has_trigger(table, room('r')));
    EXPECT_FALSE(has_trigger(table, room('s')));

    // Withdrawing with another trigger's channel leaves the entry alone.
    withdraw_trigger(table, room('r'), *second_receiver.channel);
    EXPECT_TRUE(has_trigger(table, room('r')));
    withdraw_trigger(table, room('r'), *first_receiver.channel);
    EXPECT_FALSE(has_trigger(table, room('r')));
}

TEST(PendingTriggers, AnswerReachesWaiterOnce) {
    boost::asio::io_context context;
    PendingTriggerTable table;
    auto [sender, receiver] = make_answer_channel(context.get_executor());
    register_trigger(table, room('r'), std::move(sender));

    EXPECT_TRUE(answer_trigger(table, room('r'), "{\"ok\":true}"));
    // The first answer removed the entry, so a second finds nothing and the waiter cannot be
    // answered twice.
    EXPECT_FALSE(answer_trigger(table, room('r'), "second")) << "entry is consumed";
    std::string got;
    EXPECT_TRUE(
        receiver.channel->try_receive([&](boost::system::error_code ec, std::string answer) {
            EXPECT_FALSE(ec);
            got = std::move(answer);
        }));
    EXPECT_EQ(got, "{\"ok\":true}");
}

TEST(PendingTriggers, DroppedSenderClosesAndGoneReceiverRefuses) {
    boost::asio::io_context context;
    {
        // Destroying the sender closes the channel, so a waiter whose trigger is dropped without
        // an answer does not wait for ever.
        auto [sender, receiver] = make_answer_channel(context.get_executor());
        { auto dropped = std::move(sender); }
        EXPECT_FALSE(receiver.channel->is_open());
    }
    {
        PendingTriggerTable table;
        // The waiter goes away while its entry is still in the table. The result of answer_trigger
        // tells whether an entry was found, not whether somebody read the answer.
        auto [sender, receiver] = make_answer_channel(context.get_executor());
        register_trigger(table, room('r'), std::move(sender));
        { auto gone = std::move(receiver); }
        // The entry is still consumed even though nobody waits for it.
        EXPECT_TRUE(answer_trigger(table, room('r'), "late"));
        EXPECT_FALSE(has_trigger(table, room('r')));
    }
}

} // namespace
} // namespace relay::registry
