// The fault and soak program: the real executable on loopback, driven by
// independent clients through vanishing clients, slow and stalled peers,
// admission races, abandoned and racing triggers and descriptor exhaustion,
// with every relayed byte checked. At the end nothing may be lost or leaked:
// every room is gone (a full set of new rooms is admitted), no trigger is
// pending (one per rpc room is accepted), the descriptors are back to their
// count after the warm-up and resident memory is back near its value then.
//
// SOAK_SECONDS sets the length: unset or 0 is the short run (about 40 s);
// tests/soak/run-long runs it for tens of minutes, in rounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "soak/scenarios.hpp"
#include "support/process.hpp"

#ifndef RELAY_EXECUTABLE
#error "RELAY_EXECUTABLE must name the relay executable to test"
#endif

namespace relay::soak {
namespace {

constexpr int OPEN_FILES = 256;
// Resident memory may end this much above its post-warm-up value.
constexpr long RSS_MARGIN_KIB = 8 * 1024;
// The relay runs with the C library's allocator told to give large freed
// blocks back at once (mmap above 128 KiB, trim above 128 KiB): left to its
// defaults, each worker thread's arena keeps up to 64 MiB of freed payload
// memory for reuse, which would hide a leak of that size.
constexpr const char* ALLOCATOR_TUNABLES =
    "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072";

#ifdef SOAK_SANITIZED
// Sanitizer runtimes hold freed memory in quarantine and need descriptors of
// their own, so resident memory is not compared and descriptors are not
// exhausted; everything else runs as usual.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

long soak_seconds() {
    const char* value = std::getenv("SOAK_SECONDS");
    return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

void report(const std::string& line) {
    std::printf("[soak] %s\n", line.c_str());
    std::fflush(stdout);
}

// Waits until the relay's descriptor count stays at `expected` (or, without
// one, stops changing); returns the count seen last.
int settled_descriptors(pid_t pid, std::optional<int> expected, Clock::duration limit) {
    auto deadline = after(limit);
    int last = -1;
    int stable = 0;
    while (Clock::now() < deadline) {
        int now = view_process(pid).descriptors;
        stable = now == last ? stable + 1 : 0;
        last = now;
        if (expected ? (now == *expected && stable >= 2) : stable >= 10) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

void warm_up(const Target& target) {
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&] { exchange_pair(target, Endpoint::Rpc, after(3s), 8U << 20, Leave::Close); });
    threads.emplace_back(
        [&] { exchange_pair(target, Endpoint::Channel, after(3s), 4U << 20, Leave::Reset); });
    threads.emplace_back([&] { vanish_at_every_stage(target, Endpoint::Rpc, Leave::Reset); });
    threads.emplace_back([&] { trigger_faults(target, Leave::Close); });
    for (auto& thread : threads) {
        thread.join();
    }
}

// The concurrent faults, each worker in rooms of its own.
void fault_phase(const Target& target, Clock::duration length, int round) {
    const auto deadline = after(length);
    const std::size_t largest = target.long_run && round % 2 == 1 ? 16U << 20 : 2U << 20;
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        for (int i = 0; i < 10000 && Clock::now() < deadline; ++i) {
            exchange_pair(target, i % 2 == 0 ? Endpoint::Rpc : Endpoint::Channel,
                          std::min(deadline, after(6s)), largest,
                          i % 3 == 0 ? Leave::Reset : Leave::Close);
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 10000 && Clock::now() < deadline; ++i) {
            vanish_at_every_stage(target, i % 2 == 0 ? Endpoint::Rpc : Endpoint::Channel,
                                  (i / 2) % 2 == 0 ? Leave::Reset : Leave::Close);
        }
    });
    workers.emplace_back([&] {
        for (int i = 0; i < 1000 && (i == 0 || after(17s) < deadline); ++i) {
            vanish_while_trigger_waits(target, (i + round) % 2 == 0 ? Leave::Reset : Leave::Close);
        }
    });
    workers.emplace_back([&] { slow_and_stalled(target); });
    workers.emplace_back([&] {
        for (int i = 0; i < 10000 && Clock::now() < deadline; ++i) {
            trigger_faults(target, i % 2 == 0 ? Leave::Reset : Leave::Close);
        }
    });
    workers.emplace_back([&] { connect_cycles(target, deadline, 2); });
    for (auto& worker : workers) {
        worker.join();
    }
}

// Every room of both tables can be taken and every rpc room takes a trigger.
void check_nothing_left(const Target& target) {
    auto& figures = *target.figures;
    std::vector<std::unique_ptr<WsClient>> held;
    std::vector<std::string> rpc_rooms;
    for (int i = 0; i < 4; ++i) {
        auto opened =
            WsClient::open(target.port, channel_path(fresh_room("final"), 'a'), after(5s));
        if (!opened.client) {
            figures.violation("final: channel room " + std::to_string(i + 1) +
                              " of 4 refused with " + std::to_string(opened.status));
        } else {
            held.push_back(std::move(opened.client));
        }
    }
    std::vector<std::unique_ptr<WsClient>> slot_a;
    for (int i = 0; i < 8; ++i) {
        rpc_rooms.push_back(fresh_room("final"));
        auto opened = WsClient::open(target.port, rpc_path(rpc_rooms.back(), 'a'), after(5s));
        if (!opened.client) {
            figures.violation("final: rpc room " + std::to_string(i + 1) + " of 8 refused with " +
                              std::to_string(opened.status));
            rpc_rooms.pop_back();
        } else {
            slot_a.push_back(std::move(opened.client));
        }
    }
    for (const char* kind : {"channel", "rpc"}) {
        auto path = std::string("/v1/") + kind + "/" + fresh_room("final") + "/a";
        auto over = WsClient::open(target.port, path, after(5s));
        if (over.status != 503) {
            figures.violation(std::string("final: one ") + kind + " room past capacity got " +
                              std::to_string(over.status));
        }
    }
    // One trigger per rpc room, all at once: each reaches its slot "a".
    std::vector<std::optional<Socket>> callers;
    for (std::size_t i = 0; i < rpc_rooms.size(); ++i) {
        auto socket = Socket::connect(target.port, after(5s));
        if (socket && socket->send_all(trigger_request(rpc_rooms[i], "final-" + std::to_string(i)),
                                       after(5s))) {
            callers.push_back(std::move(socket));
        } else {
            callers.emplace_back();
        }
    }
    for (std::size_t i = 0; i < slot_a.size(); ++i) {
        auto envelope = slot_a[i]->next_message(after(10s));
        if (envelope.kind != WsEvent::Kind::Binary ||
            envelope.data.find("\"id\":\"final-" + std::to_string(i) + "\"") == std::string::npos) {
            figures.violation("final: rpc room " + std::to_string(i + 1) +
                              " did not take a trigger (a pending trigger was left?)");
            continue;
        }
        slot_a[i]->send_binary(R"({"ok":true,"room":)" + std::to_string(i) + "}", after(5s));
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        std::optional<HttpAnswer> answer;
        if (callers[i]) {
            answer = read_http_answer(*callers[i], after(20s));
        }
        if (!answer || answer->status != 200 ||
            answer->body != R"({"ok":true,"room":)" + std::to_string(i) + "}") {
            figures.violation("final: the trigger of rpc room " + std::to_string(i + 1) + " got " +
                              (answer ? std::to_string(answer->status) + " " + answer->body
                                      : std::string("no answer")));
        } else {
            ++figures.triggers_answered;
        }
    }
    for (auto& client : held) {
        client->leave(Leave::Close);
    }
    for (auto& client : slot_a) {
        client->leave(Leave::Reset);
    }
}

TEST(Soak, FaultsLeaveNothingBehind) {
    const long seconds = soak_seconds();
    const bool long_run = seconds > 0;
    auto relay = [] {
        // Set for the relay only: the child inherits it, this process does not read it again.
        struct Tunables {
            Tunables() { ::setenv("GLIBC_TUNABLES", ALLOCATOR_TUNABLES, 1); }
            ~Tunables() { ::unsetenv("GLIBC_TUNABLES"); }
        } tunables;
        return std::make_unique<testing::RelayProcess>(
            testing::under_test("RELAY_UNDER_TEST", RELAY_EXECUTABLE), OPEN_FILES);
    }();
    Figures figures;
    const Target target{relay->port(), relay->process().pid(), &figures, long_run};
    const auto started = Clock::now();

    warm_up(target);
    const int base_fds = settled_descriptors(target.pid, std::nullopt, 10s);
    const auto warm = view_process(target.pid);
    report("after warm-up: " + std::to_string(base_fds) + " descriptors, VmRSS " +
           std::to_string(warm.rss_kib) + " KiB, VmHWM " + std::to_string(warm.peak_rss_kib) +
           " KiB");

    const auto end = started + std::chrono::seconds(seconds);
    for (int round = 1; round <= 100000; ++round) {
        fault_phase(target, long_run ? 120s : 18s, round);
        int fds = settled_descriptors(target.pid, base_fds, 20s);
        if (fds != base_fds) {
            figures.violation("round " + std::to_string(round) + ": " + std::to_string(fds) +
                              " descriptors after the faults, " + std::to_string(base_fds) +
                              " before");
        }
        admission_races(target, long_run ? 20 : 6);
        fill_and_empty(target, long_run ? 6 : 2);
        connect_cycles(target, after(long_run ? 30s : 5s), 3);
        settled_descriptors(target.pid, base_fds, 10s);
        if (!SANITIZED) {
            descriptor_exhaustion(target, OPEN_FILES);
        }
        fds = settled_descriptors(target.pid, base_fds, 20s);
        auto now = view_process(target.pid);
        report(
            "round " + std::to_string(round) + " at " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()) +
            " s: " + std::to_string(fds) + " descriptors, VmRSS " + std::to_string(now.rss_kib) +
            " KiB, VmHWM " + std::to_string(now.peak_rss_kib) + " KiB; " + figures.summary());
        if (!long_run || Clock::now() + 200s > end) {
            break;
        }
    }

    check_nothing_left(target);
    const int final_fds = settled_descriptors(target.pid, base_fds, 20s);
    // Memory goes back to the allocator as connections end; give it a moment.
    auto final_view = view_process(target.pid);
    for (int i = 0; i < 40 && final_view.rss_kib > warm.rss_kib + RSS_MARGIN_KIB; ++i) {
        std::this_thread::sleep_for(250ms);
        final_view = view_process(target.pid);
    }
    report("at the end: " + std::to_string(final_fds) + " descriptors (" +
           std::to_string(base_fds) + " after warm-up), VmRSS " +
           std::to_string(final_view.rss_kib) + " KiB (" + std::to_string(warm.rss_kib) +
           " KiB after warm-up), VmHWM " + std::to_string(final_view.peak_rss_kib) + " KiB");
    report(figures.summary());

    EXPECT_EQ(relay->process().poll(), testing::ExitStatus{}) << "the relay is still running";
    EXPECT_EQ(final_fds, base_fds) << "descriptors back to their count after the warm-up";
    if (!SANITIZED) {
        EXPECT_LE(final_view.rss_kib, warm.rss_kib + RSS_MARGIN_KIB)
            << "resident memory back near its value after the warm-up";
    }
    auto violations = figures.violations();
    for (const auto& violation : violations) {
        ADD_FAILURE() << violation;
    }
    EXPECT_GT(figures.messages_verified.load(), 0U);
    EXPECT_GT(figures.connect_cycles.load(), 0U);
}

} // namespace
} // namespace relay::soak
