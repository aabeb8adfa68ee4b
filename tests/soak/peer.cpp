/*
 * Runs one soak client: a background thread pulls events from the connection and hands binary
 * messages to the inbox, while the owner sends and polls atomic flags and counters. open() retries
 * until the relay admits the client, and the constructor then starts the thread unless the peer is
 * meant not to read. Stopping sets a flag and joins the thread, so leaving and destruction wait
 * for it first. view_process stands apart and reads a process's figures from /proc.
 */
#include "soak/peer.hpp"

#include <dirent.h>
#include <fstream>
#include <sstream>

namespace relay::soak {

Peer::Peer(Figures& figures, std::string name, std::unique_ptr<WsClient> client,
           Clock::time_point read_deadline, bool reading)
    : figures_(figures), name_(std::move(name)), client_(std::move(client)),
      inbox_(figures, name_) {
    ++figures_.websocket_sessions;
    // The thread starts in the body, after all members are initialised, because read_loop uses
    // stop_, ended_ and announcements_, which are declared after reader_.
    if (reading) {
        reader_ = std::thread([this, read_deadline] { read_loop(read_deadline); });
    }
}

Peer::~Peer() {
    stop_reading();
}

std::unique_ptr<Peer> Peer::open(Figures& figures, std::uint16_t port, const std::string& path,
                                 std::string name, Clock::time_point deadline, bool reading,
                                 int receive_buffer) {
    // The pause between attempts grows from 5 to 24 ms and then starts over, so waiting clients do
    // not retry in lockstep.
    for (int attempt = 0; attempt < 1000 && Clock::now() < deadline; ++attempt) {
        auto opened = WsClient::open(port, path, std::min(deadline, after(10s)), receive_buffer);
        if (opened.client) {
            // The reader may outlive the opening deadline by ten minutes, since that deadline
            // limits admission and not the peer's life.
            return std::make_unique<Peer>(figures, std::move(name), std::move(opened.client),
                                          deadline + 600s, reading);
        }
        if (opened.status != 409 && opened.status != 503) {
            figures.violation(name + ": opening " + path + " answered " +
                              std::to_string(opened.status));
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt % 20));
    }
    figures.violation(name + ": " + path + " was not admitted in time");
    return nullptr;
}

bool Peer::send(std::uint32_t stream, std::uint64_t seq, std::size_t body,
                Clock::time_point deadline) {
    if (!client_->send_binary(stamped_payload(stream, seq, body), deadline)) {
        return false;
    }
    ++figures_.messages_sent;
    return true;
}

void Peer::read_loop(Clock::time_point read_deadline) {
    while (!stop_.load() && Clock::now() < read_deadline) {
        // Waiting in slices of 100 ms lets the loop notice stop_ even when nothing arrives.
        auto event = client_->next(std::min(read_deadline, after(100ms)));
        switch (event.kind) {
        case WsEvent::Kind::Timeout:
        case WsEvent::Kind::Ping:
        case WsEvent::Kind::Pong:
            break;
        case WsEvent::Kind::Binary:
            inbox_.accept(event.data);
            break;
        case WsEvent::Kind::Text:
            if (event.data != "peer-ready") {
                figures_.violation(name_ + ": unexpected text \"" + event.data.substr(0, 64) +
                                   "\"");
            } else {
                ++announcements_;
            }
            break;
        case WsEvent::Kind::Close:
            figures_.violation(name_ + ": the relay sent a Close frame");
            ended_ = true;
            return;
        case WsEvent::Kind::Ended:
            if (!event.data.empty()) {
                figures_.violation(name_ + ": " + event.data);
            }
            ended_ = true;
            return;
        }
    }
}

void Peer::stop_reading() {
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Peer::resume_reading(Clock::time_point read_deadline) {
    stop_reading();
    // The flag is cleared only after the old thread is joined; otherwise that thread could miss
    // the stop and keep reading beside the new one.
    stop_ = false;
    reader_ = std::thread([this, read_deadline] { read_loop(read_deadline); });
}

void Peer::leave(Leave how) {
    // The reader must be gone before the connection is torn down, or it would report the peer's
    // own departure as an ending by the relay.
    stop_reading();
    client_->leave(how);
    ++figures_.vanished_clients;
    if (how == Leave::Reset) {
        ++figures_.resets;
    }
}

bool Peer::wait_for(const std::function<bool()>& condition, Clock::time_point deadline) {
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

ProcessView view_process(pid_t pid) {
    ProcessView view;
    std::string base = "/proc/" + std::to_string(pid);
    // If the directory cannot be opened, descriptors stays -1, which tells "unknown" from a count
    // of zero.
    if (DIR* dir = ::opendir((base + "/fd").c_str())) {
        view.descriptors = 0;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++view.descriptors;
            }
        }
        ::closedir(dir);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        // A line such as "VmRSS: 5120 kB" yields the key "VmRSS:" and the value 5120; the unit is
        // left unread.
        fields >> key >> value;
        if (key == "VmRSS:") {
            view.rss_kib = value;
        } else if (key == "VmHWM:") {
            view.peak_rss_kib = value;
        }
    }
    return view;
}

} // namespace relay::soak
