#pragma once

// The client library's coroutines on a thread of their own, as an application
// runs them; a Peer is used only from there. Tests join, receive and drop
// peers through it from the test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <vostrel_relay_client/peer.hpp>

namespace relay::testing {

class PeerThread {
public:
    // `receive_bound`: how long receive() waits by default.
    explicit PeerThread(std::chrono::seconds receive_bound = std::chrono::seconds(10))
        : receive_bound_(receive_bound), thread_([this] { io_.run(); }) {}
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    ~PeerThread() {
        drop_peers();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    template <typename T> std::future<T> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    }
    void call(const std::function<void()>& action) {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            action();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Joins and keeps the Peer until the end of the test; null with the ending.
    client::Peer* join(const std::string& url, const std::string& id, const std::string& slot,
                       const client::PeerOptions& options, client::Ending* ending = nullptr) {
        auto joined = spawn(client::Peer::join(url, id, slot, options));
        if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            return nullptr;
        }
        auto result = joined.get();
        if (ending) {
            *ending = result.ending;
        }
        if (!result.peer) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        peers_.push_back(std::move(result.peer));
        return peers_.back().get();
    }

    // The next message within `bound` (receive_bound by default), or what
    // ended the peer.
    std::string receive(client::Peer* peer, std::chrono::seconds bound = {}) {
        auto got = spawn(peer->receive());
        if (got.wait_for(bound.count() ? bound : receive_bound_) != std::future_status::ready) {
            return "(nothing in time)";
        }
        auto result = got.get();
        if (auto* ended = std::get_if<client::Ending>(&result)) {
            return "(ended: " + std::string(client::ending_name(ended->kind)) + ")";
        }
        return std::get<std::string>(result);
    }

    // Ends every Peer kept so far (their rooms are free again).
    void drop_peers() {
        call([this] {
            std::lock_guard lock(mutex_);
            peers_.clear();
        });
    }

private:
    std::chrono::seconds receive_bound_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::mutex mutex_;
    std::vector<std::unique_ptr<client::Peer>> peers_;
    std::thread thread_;
};

} // namespace relay::testing
