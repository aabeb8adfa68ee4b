#pragma once

// A WebSocket client of the soak with a reader thread: it checks every binary
// message through its Inbox, allows only "peer-ready" as text, and notes when
// the relay ends the connection. The owner sends from its own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

#include "soak/soak_client.hpp"
#include "soak/traffic.hpp"

namespace relay::soak {

class Peer {
public:
    // Starts reading at once; the reader stops by `read_deadline` at the latest.
    Peer(Figures& figures, std::string name, std::unique_ptr<WsClient> client,
         Clock::time_point read_deadline, bool reading = true);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // Opens `path` (retrying 409 and 503 while `deadline` allows, since a
    // previous occupant's release or a room's removal may still be under way).
    static std::unique_ptr<Peer> open(Figures& figures, std::uint16_t port, const std::string& path,
                                      std::string name, Clock::time_point deadline,
                                      bool reading = true, int receive_buffer = 0);

    Inbox& inbox() { return inbox_; }
    WsClient& client() { return *client_; }

    // Sends stamped message `seq` of `stream` with `body` bytes.
    bool send(std::uint32_t stream, std::uint64_t seq, std::size_t body,
              Clock::time_point deadline);

    // The reader stops; the connection stays as it is.
    void stop_reading();
    // Resumes a stopped reader (it drains what the relay had sent meanwhile).
    void resume_reading(Clock::time_point read_deadline);
    // Stops reading, then leaves.
    void leave(Leave how);

    bool ended() const { return ended_.load(); }
    int announcements() const { return announcements_.load(); }
    // Waits (bounded) until `condition` holds.
    static bool wait_for(const std::function<bool()>& condition, Clock::time_point deadline);

private:
    void read_loop(Clock::time_point read_deadline);

    Figures& figures_;
    std::string name_;
    std::unique_ptr<WsClient> client_;
    Inbox inbox_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> announcements_{0};
};

// The relay process as /proc shows it.
struct ProcessView {
    int descriptors = -1;
    long rss_kib = -1;
    long peak_rss_kib = -1;
};
ProcessView view_process(pid_t pid);

} // namespace relay::soak
