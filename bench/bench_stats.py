#!/usr/bin/env python3
"""Summarises upload_bench.sh results: median [min..max] per metric and server, the ratios
of ours (the bench server and the whole app) against each reference, and whether each target
is met against nginx-post, the reference the targets are set against.

Input: lines "metric<TAB>server<TAB>value" (upload_bench.sh writes them as it goes).
"""
import os
import statistics
import sys
from collections import OrderedDict

OURS = ("skiffline", "skiffline-app")
TARGET_REFERENCE = "nginx-post"
# For each metric: its unit, whether a larger value is better, and the target for the ratio
# ours/nginx-post (None: reported only).
METRICS = OrderedDict([
    ("big_mb_per_s", ("big file: MB/s (10^6 B/s)", True, 1.15)),
    ("big_cpu_s_per_gib", ("big file: server CPU s per GiB", False, 0.7)),
    ("big_user_s_per_gib", ("big file: of which user space", False, None)),
    ("big_system_s_per_gib", ("big file: of which kernel", False, None)),
    ("big_sleeps_per_gib", ("big file: times the server slept waiting, per GiB", False, None)),
    ("big_client_cpu_s_per_gib", ("big file: the curl client's CPU s per GiB", False, None)),
    ("small_files_per_s", ("small files, curl: files/s over one connection", True, 1.0)),
    ("small_cpu_ms_per_file", ("small files, curl: server CPU ms per file", False, None)),
    ("small_client_cpu_ms_per_file", ("small files, curl: the client's CPU ms per file", False, None)),
    ("small_h2load_files_per_s", ("small files, h2load: files/s over one connection", True, 1.2)),
    ("small_h2load_cpu_ms_per_file", ("small files, h2load: server CPU ms per file", False, 0.8)),
    ("small_h2load_client_cpu_ms_per_file",
     ("small files, h2load: the client's CPU ms per file", False, None)),
    ("parallel_mb_per_s", ("parallel uploads: aggregate MB/s", True, None)),
    ("parallel_cpu_s_per_gib", ("parallel uploads: server CPU s per GiB", False, None)),
    ("parallel_client_cpu_s_per_gib", ("parallel uploads: the curl clients' CPU s per GiB", False, None)),
    ("peak_rss_small_mib", ("peak RSS MiB, small upload", False, None)),
    ("peak_rss_big_mib", ("peak RSS MiB, big upload", False, None)),
    ("session_first_files_per_s", ("one long session: files/s over its first files", True, None)),
    ("session_last_files_per_s", ("one long session: files/s over its last files", True, None)),
    ("session_first_cpu_ms_per_file", ("one long session: server CPU ms per file, first files", False, None)),
    ("session_last_cpu_ms_per_file", ("one long session: server CPU ms per file, last files", False, None)),
])
# Not references but the ceiling of a figure: the same client against a server that reads
# each body and stores nothing. A target above the ceiling cannot be met by any server.
CEILINGS = {"nginx-discard"}
# Figures each server is held to against itself.
SELF_RATIOS = [
    ("parallel_mb_per_s", "big_mb_per_s", "parallel aggregate / single upload MB/s", ">=", 1.0),
    ("peak_rss_big_mib", "peak_rss_small_mib", "peak RSS big - small, MiB", "<", 16.0),
    ("session_last_cpu_ms_per_file", "session_first_cpu_ms_per_file",
     "one long session: CPU per file, last files / first files", "<=", 1.2),
]


def verdict(ratio, higher_is_better, target):
    if target is None:
        good = ratio >= 1 if higher_is_better else ratio <= 1
        return "better" if good and abs(ratio - 1) >= 0.02 else (
            "on par" if abs(ratio - 1) < 0.02 else "worse")
    met = ratio >= target if higher_is_better else ratio <= target
    sign = ">=" if higher_is_better else "<="
    return f"target {sign} {target:.2f}: {'met' if met else 'NOT met'}"


def print_ratios(medians, metric, servers, ours, higher_is_better, target):
    for reference in servers:
        median = medians[(metric, reference)]
        if reference in OURS or median == 0:
            continue
        ratio = medians[(metric, ours)] / median
        if reference in CEILINGS:
            # A ceiling bounds a rate; it says nothing about the CPU a server spends.
            if target is None or not higher_is_better:
                continue
            print(f"  {ours} reaches {ratio:.2f} of the ceiling ({reference})")
            if TARGET_REFERENCE in servers:
                print(f"  {target:.2f} x {TARGET_REFERENCE} would be "
                      f"{target * medians[(metric, TARGET_REFERENCE)] / median:.2f} of the ceiling")
            continue
        # The targets are set against nginx-post; the other references are for comparison.
        held_to = target if reference == TARGET_REFERENCE else None
        print(f"  ratio {ours}/{reference}: {ratio:.2f} "
              f"({verdict(ratio, higher_is_better, held_to)})")


def main(path):
    values = OrderedDict()
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            metric, server, value = parts
            values.setdefault(metric, OrderedDict()).setdefault(server, []).append(float(value))

    medians = {}
    for metric, (unit, higher_is_better, target) in METRICS.items():
        servers = values.get(metric)
        if not servers:
            continue
        print(f"\n{unit}")
        for server, samples in servers.items():
            medians[(metric, server)] = statistics.median(samples)
            print(f"  {server:<13} median {medians[(metric, server)]:>10.3f}   "
                  f"min {min(samples):>10.3f}   max {max(samples):>10.3f}   n={len(samples)}")
        for ours in OURS:
            if ours in servers:
                print_ratios(medians, metric, servers, ours, higher_is_better, target)

    for top, bottom, text, relation, target in SELF_RATIOS:
        servers = [s for (m, s) in medians if m == top and (bottom, s) in medians]
        if not servers:
            continue
        print(f"\n{text}")
        for server in servers:
            a, b = medians[(top, server)], medians[(bottom, server)]
            if relation == "<":
                figure, met = a - b, a - b < target
            elif relation == "<=":
                figure, met = (a / b if b else 0), (b and a / b <= target)
            else:
                figure, met = (a / b if b else 0), (b and a / b >= target)
            print(f"  {server:<13} {figure:>8.2f}   (target {relation} {target:g}: "
                  f"{'met' if met else 'NOT met'})")

    print_cpu_together(medians)
    print_parallel_bound(medians)


# On loopback the sender's kernel also does part of the receiving socket's TCP work, more or
# less of it depending on when the receiver reads, so a server's own CPU can fall by moving
# cost onto the client: the sum shows what an upload costs the machine.
def print_cpu_together(medians):
    for figure in ("big", "parallel"):
        server_metric = f"{figure}_cpu_s_per_gib"
        client_metric = f"{figure}_client_cpu_s_per_gib"
        totals = OrderedDict(
            (s, medians[(server_metric, s)] + medians[(client_metric, s)])
            for (m, s) in medians if m == server_metric and (client_metric, s) in medians)
        if not totals:
            continue
        print(f"\n{figure}: server and client CPU together, s per GiB")
        for server, total in totals.items():
            print(f"  {server:<13} {total:>10.3f}")
        for ours in OURS:
            for reference, total in totals.items():
                if reference not in OURS and ours in totals and total > 0:
                    print(f"  ratio {ours}/{reference}: {totals[ours] / total:.2f}")


# Senders and server share the machine's cores, so the parallel figure can go no higher than
# the cores divided by the CPU that one GiB costs both sides together.
def print_parallel_bound(medians):
    cores = os.cpu_count() or 1
    servers = [s for (m, s) in medians if m == "parallel_mb_per_s"
               and ("parallel_cpu_s_per_gib", s) in medians
               and ("parallel_client_cpu_s_per_gib", s) in medians]
    if not servers:
        return
    print(f"\nparallel uploads: the most {cores} cores allow, MB/s "
          f"({cores} x GiB / (server + client CPU s per GiB)), and the share reached")
    for server in servers:
        cpu = (medians[("parallel_cpu_s_per_gib", server)]
               + medians[("parallel_client_cpu_s_per_gib", server)])
        if cpu <= 0:
            continue
        bound = cores * 2**30 / 1e6 / cpu
        line = (f"  {server:<13} {bound:>10.1f}   reached "
                f"{medians[('parallel_mb_per_s', server)] / bound:.2f}")
        if ("big_mb_per_s", server) in medians:
            line += f"; the single upload is {medians[('big_mb_per_s', server)] / bound:.2f} of it"
        print(line)


if __name__ == "__main__":
    main(sys.argv[1])
