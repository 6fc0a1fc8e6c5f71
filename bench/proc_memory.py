"""The resident set of this process, read from /proc, for the benches that
measure memory as the growth of a fresh child's resident set."""


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")
