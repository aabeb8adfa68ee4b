"""What a running process holds and has used (from /proc), and percentiles."""
import os

TICKS = os.sysconf("SC_CLK_TCK")


def status_fields(pid):
    """/proc/PID/status as {name: value}."""
    with open(f"/proc/{pid}/status") as f:
        fields = {}
        for line in f:
            name, colon, value = line.partition(":")
            if colon:
                fields[name] = value.strip()
        return fields


def rss_kib(pid):
    """Resident memory in KiB (VmRSS); 0 for a process that has ended."""
    rss = status_fields(pid).get("VmRSS")
    return int(rss.split()[0]) if rss else 0


def cpu_ticks(pid):
    """User and system CPU time so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    return cpu_ticks(pid) / TICKS


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")
