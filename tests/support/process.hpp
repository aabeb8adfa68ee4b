#pragma once

// Child processes for tests that drive real executables: commands run to
// completion, and the relay kept running for the length of a test. Every child
// is killed and reaped by its owner's destructor, so a failed assertion never
// leaves a process behind. Not thread safe: one test thread owns each object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace relay::testing {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Owns a file descriptor and closes it.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_;
};

// How a child ended, or that it had not ended when we stopped waiting.
struct ExitStatus {
    enum class Kind { Running, Exited, Signaled };
    Kind kind = Kind::Running;
    int value = 0; // exit code or signal number

    static ExitStatus exited(int code) { return {Kind::Exited, code}; }
    static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
    static ExitStatus from_wait_status(int status);

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

void PrintTo(const ExitStatus& status, std::ostream* os);

// A child with stdin on /dev/null and stdout/stderr on pipes read by the parent.
// argv[0] is searched in PATH. Throws std::system_error when it cannot be started.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          std::optional<rlim_t> open_files_limit = std::nullopt);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until `done()` holds, both pipes are at end of file, or the
    // deadline passes. Returns whether `done()` held.
    bool read_output_until(const std::function<bool()>& done, Clock::time_point deadline);
    // Reads output until both pipes are at end of file (true) or the deadline passes.
    bool read_output_to_end(Clock::time_point deadline);

    // The status once the child has ended; Running while it still runs.
    ExitStatus poll();
    // Waits for the child to end, at most until the deadline.
    ExitStatus wait_until(Clock::time_point deadline);
    void send_signal(int signal);

private:
    bool output_open() const { return out_fd_ >= 0 || err_fd_ >= 0; }

    pid_t pid_ = -1;
    std::optional<ExitStatus> ended_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

struct CommandResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false; // killed when the time bound ran out
};

// Runs a command to completion; after `limit` it is killed with SIGKILL.
CommandResult run_command(const std::vector<std::string>& argv, Millis limit);

// A loopback port that was free a moment ago (bound to port 0, then closed).
// Another process may take it first, so users retry on EADDRINUSE.
std::uint16_t pick_free_port();

// The executable a black-box test runs: `built` (the one of this build),
// unless the environment names another in `variable` (RELAY_UNDER_TEST,
// PROBE_UNDER_TEST: the static executables run the same tests).
std::string under_test(const char* variable, const char* built);

// A blocking TCP connection to 127.0.0.1:`port`, not inherited by children; empty on failure.
UniqueFd connect_loopback(std::uint16_t port);

// The relay executable running on 127.0.0.1 at a free port, past its ready line.
class RelayProcess {
public:
    static constexpr std::string_view READY_LINE =
        "vostrel relay ready; no asset persistence or payload logging\n";

    // Starts `executable --listen 127.0.0.1:<port>`, choosing another port when
    // the chosen one was taken meanwhile. Throws std::runtime_error, with what
    // the relay printed, when no attempt reaches the ready line in time.
    explicit RelayProcess(const std::string& executable,
                          std::optional<rlim_t> open_files_limit = std::nullopt);

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    ChildProcess& process() { return *process_; }

private:
    std::optional<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

} // namespace relay::testing
