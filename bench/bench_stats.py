#!/usr/bin/env python3
"""Summarises upload_bench.sh results: median [min..max] per metric and server, and the
ratios of our server against each reference.

Input: lines "metric<TAB>server<TAB>value" (upload_bench.sh writes them as it goes).
"""
import statistics
import sys
from collections import OrderedDict

OURS = "skiffline"
# For each metric: its unit, and whether a larger value is better (for the ratio text).
METRICS = OrderedDict([
    ("big_mb_per_s", ("big file: MB/s (10^6 B/s)", True)),
    ("big_cpu_s_per_gib", ("big file: server CPU s per GiB", False)),
    ("small_files_per_s", ("small files: files/s over one connection", True)),
    ("small_cpu_ms_per_file", ("small files: server CPU ms per file", False)),
    ("peak_rss_small_mib", ("peak RSS MiB, small upload", False)),
    ("peak_rss_big_mib", ("peak RSS MiB, big upload", False)),
])


def main(path):
    values = OrderedDict()
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            metric, server, value = parts
            values.setdefault(metric, OrderedDict()).setdefault(server, []).append(float(value))

    for metric, (unit, higher_is_better) in METRICS.items():
        servers = values.get(metric)
        if not servers:
            continue
        print(f"\n{unit}")
        medians = {}
        for server, samples in servers.items():
            medians[server] = statistics.median(samples)
            print(f"  {server:<12} median {medians[server]:>10.3f}   "
                  f"min {min(samples):>10.3f}   max {max(samples):>10.3f}   n={len(samples)}")
        if OURS not in medians:
            print(f"  {OURS:<12} not measured (no server command; see TODO in upload_bench.sh)")
            continue
        for reference, median in medians.items():
            if reference == OURS or median == 0:
                continue
            ratio = medians[OURS] / median
            verdict = "better" if (ratio > 1) == higher_is_better else "worse"
            if abs(ratio - 1) < 0.02:
                verdict = "on par"
            print(f"  ratio {OURS}/{reference}: {ratio:.2f} ({verdict})")


if __name__ == "__main__":
    main(sys.argv[1])
