/*
 * Reads CPU and memory figures from /proc text files and picks nearest-rank percentiles from
 * latency samples. The process and thread CPU functions both build a path and hand it to the same
 * stat parser, so they share its units and its way of reporting an unreadable file.
 */
#include "common.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace bench {

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    // Ten samples and p = 99 give ceil(9.9) = rank 10, the largest; p = 50 gives rank 5.
    auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    // p = 0 gives rank 0, and the raise to 1 keeps rank - 1 from wrapping around.
    rank = std::clamp<std::size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}

std::optional<double> stat_cpu_seconds(const std::string& stat_path) {
    std::ifstream file(stat_path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After ')' come field 3 (state) onwards; utime is field 14, stime field 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    // The kernel counts both fields in clock ticks; the tick rate is asked for once.
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(utime + stime) / ticks;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

double threads_cpu_seconds(const std::vector<pid_t>& tids) {
    double total = 0;
    for (auto tid : tids) {
        total += stat_cpu_seconds("/proc/self/task/" + std::to_string(tid) + "/stat").value_or(0);
    }
    return total;
}

Memory process_memory(pid_t pid) {
    Memory memory;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stol skips the blanks and stops at the unit. A field that is absent keeps its -1.
            memory.rss_kib = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            memory.hwm_kib = std::stol(line.substr(6));
        }
    }
    return memory;
}

} // namespace bench
