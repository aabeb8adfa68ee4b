#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace relay::testing {

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Appends whatever `fd` has ready to `sink`. False once the writer is gone.
bool read_available(int fd, std::string& sink) {
    std::array<char, 65536> chunk{};
    for (;;) {
        auto n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            sink.append(chunk.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int poll_timeout(Clock::time_point deadline) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Sends errno to the parent through `report` and ends the child.
[[noreturn]] void fail_child(int report) {
    int error = errno;
    (void)::write(report, &error, sizeof error);
    ::_exit(127);
}

// Only async-signal-safe calls: this runs in the child between fork and exec.
[[noreturn]] void exec_child(char* const* argv, int input, int out, int err, int report,
                             const rlimit* open_files) {
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        fail_child(report);
    }
    // Descriptors the test process inherited without close-on-exec would count
    // against the child's limit: keep only the standard three and `report`.
    auto kept = static_cast<unsigned>(report);
    if ((kept > 3 && ::close_range(3, kept - 1, 0) != 0) || ::close_range(kept + 1, ~0U, 0) != 0) {
        fail_child(report);
    }
    if (open_files != nullptr && ::setrlimit(RLIMIT_NOFILE, open_files) != 0) {
        fail_child(report);
    }
    ::execvp(argv[0], argv);
    fail_child(report);
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFEXITED(status)) {
        return exited(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return signaled(WTERMSIG(status));
    }
    return {};
}

void PrintTo(const ExitStatus& status, std::ostream* os) {
    switch (status.kind) {
    case ExitStatus::Kind::Running:
        *os << "still running";
        break;
    case ExitStatus::Kind::Exited:
        *os << "exited with status " << status.value;
        break;
    case ExitStatus::Kind::Signaled:
        *os << "killed by signal " << status.value;
        break;
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           std::optional<rlim_t> open_files_limit) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess: empty argv");
    }
    // Everything the child needs is prepared before fork: after it, only exec_child runs.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::optional<rlimit> open_files;
    if (open_files_limit) {
        rlimit current{};
        if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
            throw_errno("getrlimit");
        }
        auto limit = std::min(*open_files_limit, current.rlim_max);
        open_files = rlimit{limit, limit};
    }

    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) {
        throw_errno("open /dev/null");
    }
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // Closed by a successful exec; otherwise carries the errno of the failed step.
    Pipe report = make_pipe();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw_errno("fork");
    }
    if (pid_ == 0) {
        exec_child(args.data(), input.get(), out.write_end.get(), err.write_end.get(),
                   report.write_end.get(), open_files ? &*open_files : nullptr);
    }

    out.write_end.reset();
    err.write_end.reset();
    report.write_end.reset();
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report.read_end.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        wait_until(Clock::now() + Millis(5000));
        throw std::system_error(error, std::system_category(), "starting " + argv[0]);
    }

    out_fd_ = out.read_end.release();
    err_fd_ = err.read_end.release();
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

bool ChildProcess::read_output_until(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    // One pass at least, so a deadline already past still takes what is ready.
    for (;;) {
        if (done()) {
            return true;
        }
        if (!output_open()) {
            return false;
        }
        std::array<pollfd, 2> fds{};
        std::array<int*, 2> owners{};
        nfds_t count = 0;
        for (int* fd : {&out_fd_, &err_fd_}) {
            if (*fd >= 0) {
                fds[count] = {*fd, POLLIN, 0};
                owners[count++] = fd;
            }
        }
        bool last_pass = Clock::now() >= deadline;
        int ready = ::poll(fds.data(), count, last_pass ? 0 : poll_timeout(deadline));
        if (ready < 0 && errno != EINTR) {
            throw_errno("poll");
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            auto& sink = owners[i] == &out_fd_ ? out_ : err_;
            if (!read_available(*owners[i], sink)) {
                close_fd(*owners[i]);
            }
        }
        if (last_pass) {
            return done();
        }
    }
}

bool ChildProcess::read_output_to_end(Clock::time_point deadline) {
    read_output_until([] { return false; }, deadline);
    return !output_open();
}

ExitStatus ChildProcess::poll() {
    if (!ended_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = ExitStatus::from_wait_status(status);
        }
    }
    return ended_.value_or(ExitStatus{});
}

ExitStatus ChildProcess::wait_until(Clock::time_point deadline) {
    for (;;) {
        auto status = poll();
        if (status.kind != ExitStatus::Kind::Running || Clock::now() >= deadline) {
            return status;
        }
        std::this_thread::sleep_for(Millis(5));
    }
}

void ChildProcess::send_signal(int signal) {
    if (!ended_) {
        ::kill(pid_, signal);
    }
}

CommandResult run_command(const std::vector<std::string>& argv, Millis limit) {
    auto deadline = Clock::now() + limit;
    ChildProcess child(argv);
    CommandResult result;
    result.timed_out = !child.read_output_to_end(deadline);
    result.status = child.wait_until(deadline);
    if (result.status.kind == ExitStatus::Kind::Running) {
        result.timed_out = true;
        child.send_signal(SIGKILL);
        result.status = child.wait_until(Clock::now() + Millis(5000));
    }
    result.out = child.out();
    result.err = child.err();
    return result;
}

std::uint16_t pick_free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw_errno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw_errno("binding a loopback port");
    }
    return ntohs(address.sin_port);
}

UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fd;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fd.reset();
    }
    return fd;
}

RelayProcess::RelayProcess(const std::string& executable, std::optional<rlim_t> open_files_limit) {
    constexpr int ATTEMPTS = 10;
    constexpr Millis START_LIMIT{15000};
    std::string failure;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        port_ = pick_free_port();
        auto& child = process_.emplace(std::vector<std::string>{executable, "--listen", address()},
                                       open_files_limit);
        child.read_output_until([&child] { return child.err().find('\n') != std::string::npos; },
                                Clock::now() + START_LIMIT);
        if (child.err().starts_with(READY_LINE)) {
            return;
        }
        child.read_output_to_end(Clock::now() + Millis(2000));
        std::ostringstream what;
        PrintTo(child.wait_until(Clock::now() + Millis(2000)), &what);
        failure = "relay on " + address() + " " + what.str() + ", stderr: \"" + child.err() +
                  "\", stdout: \"" + child.out() + "\"";
        // Someone took the port between pick_free_port() and the relay's bind.
        bool port_taken = child.err().find("Address already in use") != std::string::npos;
        process_.reset();
        if (!port_taken) {
            break;
        }
    }
    throw std::runtime_error("the relay did not become ready: " + failure);
}

std::string RelayProcess::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string RelayProcess::url(const std::string& path) const {
    return "http://" + address() + path;
}

std::string under_test(const char* variable, const char* built) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

} // namespace relay::testing
