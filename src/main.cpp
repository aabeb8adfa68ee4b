// The executable: ignore broken pipes, raise the descriptor limit, start the
// workers, read the command line and hand the listen address to serve().

#include "relay/cli/args.hpp"
#include "relay/runtime/cpu_count.hpp"
#include "relay/runtime/descriptors.hpp"
#include "relay/runtime/runtime.hpp"
#include "relay/serve.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

void write_all(std::FILE* stream, std::string_view text) {
    // A string_view need not end in a zero byte, so the length is passed; an empty text writes
    // nothing.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char** argv) {
    // By default this signal ends the process when a write hits a closed connection; ignored, the
    // write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    relay::runtime::raise_descriptor_limit();

    std::unique_ptr<relay::runtime::Runtime> runtime;
    try {
        runtime = std::make_unique<relay::runtime::Runtime>(relay::runtime::available_cpus());
    } catch (const std::system_error& error) {
        write_all(stderr, std::string("Failed building the Runtime: ") + error.what() + "\n");
        return 101;
    }

    // The views point into argv, which lasts as long as main.
    std::vector<std::string_view> arguments(argv, argv + argc);
    auto outcome = relay::cli::parse_args(arguments);
    // No arguments means there is nothing to serve; the parser has already chosen the texts and
    // the exit code.
    if (!outcome.args) {
        write_all(stdout, outcome.out);
        write_all(stderr, outcome.err);
        return outcome.exit_code;
    }

    if (auto error = relay::serve(runtime->contexts(), outcome.args->listen)) {
        write_all(stderr, relay::describe_serve_error(error));
        return 1;
    }
    // Keeps main from returning, and the runtime from being destroyed, until join() is done.
    runtime->join();
    return 0;
}
