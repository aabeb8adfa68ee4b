#include "relay/runtime/cpu_count.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <sstream>
#include <thread>
#include <vector>

namespace relay::runtime {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n";
    const std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

template <typename Number> std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::size_t> whole_cpus(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) {
        return std::nullopt;
    }
    // A fraction of a CPU still needs one thread.
    return std::max<std::size_t>(quota / period, 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// mountinfo escapes space, tab, newline and backslash in paths as octal "\ooo".
std::string unescape(std::string_view field) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && octal(i + 1) &&
            octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using LimitReader = std::function<std::optional<std::size_t>(const std::filesystem::path&)>;

// A parent's quota also binds its children, so the tightest one on the way up wins.
std::optional<std::size_t> smallest_up_to_mount(const CgroupDir& dir, const LimitReader& read) {
    std::vector<std::string_view> names;
    for (std::string_view name : split(dir.path, '/')) {
        if (name == "..") {
            return std::nullopt; // outside this mount (another cgroup namespace): unknowable
        }
        if (!name.empty() && name != ".") {
            names.push_back(name);
        }
    }
    std::optional<std::size_t> limit;
    for (std::size_t depth = names.size() + 1; depth-- > 0;) {
        std::filesystem::path directory = dir.mount;
        for (std::size_t i = 0; i < depth; ++i) {
            directory /= names[i];
        }
        limit = smaller(limit, read(directory));
    }
    return limit;
}

std::optional<std::size_t> read_v2_limit(const std::filesystem::path& directory) {
    const auto cpu_max = read_text(directory / "cpu.max");
    return cpu_max ? quota_limit_v2(*cpu_max) : std::nullopt;
}

std::optional<std::size_t> read_v1_limit(const std::filesystem::path& directory) {
    const auto quota = read_text(directory / "cpu.cfs_quota_us");
    const auto period = read_text(directory / "cpu.cfs_period_us");
    return quota && period ? quota_limit_v1(*quota, *period) : std::nullopt;
}

std::optional<std::size_t> v1_limit(const CgroupFiles& files, const std::string& cgroup_path) {
    if (const auto mountinfo = read_text(files.proc_self / "mountinfo")) {
        if (const auto dir = find_v1_cpu_dir(*mountinfo, cgroup_path)) {
            return smallest_up_to_mount(*dir, read_v1_limit);
        }
    }
    for (const char* mount : {"cpu,cpuacct", "cpu"}) {
        std::error_code error;
        if (std::filesystem::is_directory(files.cgroup_root / mount, error)) {
            return smallest_up_to_mount({(files.cgroup_root / mount).string(), cgroup_path},
                                        read_v1_limit);
        }
    }
    return std::nullopt;
}

std::size_t affinity_cpus() {
    struct FreeSet {
        void operator()(cpu_set_t* set) const { CPU_FREE(set); }
    };
    // The kernel refuses a mask smaller than its own CPU count, so grow until it fits.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        const std::unique_ptr<cpu_set_t, FreeSet> set(CPU_ALLOC(cpus));
        if (!set) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return std::thread::hardware_concurrency();
}

} // namespace

std::optional<std::size_t> quota_limit_v2(std::string_view cpu_max) {
    const auto fields = split(trim(cpu_max), ' ');
    if (fields.size() != 2) {
        return std::nullopt;
    }
    const auto quota = parse_number<std::uint64_t>(fields[0]);
    const auto period = parse_number<std::uint64_t>(fields[1]);
    return quota && period ? whole_cpus(*quota, *period) : std::nullopt;
}

std::optional<std::size_t> quota_limit_v1(std::string_view quota, std::string_view period) {
    const auto quota_us = parse_number<std::int64_t>(trim(quota));
    const auto period_us = parse_number<std::uint64_t>(trim(period));
    if (!quota_us || *quota_us < 0 || !period_us) {
        return std::nullopt;
    }
    return whole_cpus(static_cast<std::uint64_t>(*quota_us), *period_us);
}

CgroupMembership parse_proc_cgroup(std::string_view text) {
    CgroupMembership membership;
    for (std::string_view line : split(text, '\n')) {
        // "ID:CONTROLLERS:PATH"; the path itself may contain ':'.
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (id == "0" && controllers.empty()) {
            membership.unified = path;
        } else if (std::ranges::count(split(controllers, ','), "cpu") > 0) {
            membership.v1_cpu = path;
        }
    }
    return membership;
}

std::optional<CgroupDir> find_v1_cpu_dir(std::string_view mountinfo, std::string_view cgroup_path) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // "ID PARENT DEV ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
        const auto fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash != 4 ||
            dash[1] != "cgroup" || std::ranges::count(split(dash[3], ','), "cpu") == 0) {
            continue;
        }
        const std::string root = unescape(fields[3]);
        std::string_view below = cgroup_path;
        if (root != "/") {
            if (!below.starts_with(root) ||
                (below.size() > root.size() && below[root.size()] != '/')) {
                continue;
            }
            below.remove_prefix(root.size());
        }
        return CgroupDir{unescape(fields[4]), std::string(below)};
    }
    return std::nullopt;
}

std::optional<std::size_t> cgroup_cpu_limit(const CgroupFiles& files) {
    const auto text = read_text(files.proc_self / "cgroup");
    if (!text) {
        return std::nullopt;
    }
    const CgroupMembership membership = parse_proc_cgroup(*text);
    std::optional<std::size_t> limit;
    // A v1 cpu hierarchy and a v2 cpu.max never both apply; whichever exists is the one.
    if (membership.unified) {
        limit =
            smallest_up_to_mount({files.cgroup_root.string(), *membership.unified}, read_v2_limit);
    }
    if (membership.v1_cpu) {
        limit = smaller(limit, v1_limit(files, *membership.v1_cpu));
    }
    return limit;
}

std::size_t available_cpus() {
    std::size_t cpus = affinity_cpus();
    if (const auto limit = cgroup_cpu_limit()) {
        cpus = std::min(cpus, *limit);
    }
    return std::max<std::size_t>(cpus, 1);
}

} // namespace relay::runtime
