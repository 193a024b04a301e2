"""The table of e2e_bench.sh: medians [min..max] of every figure per workload and program, the
ratios of ours to the others, and the targets held against the same run. Never fails.

    python3 bench/e2e_summary.py RESULTS.tsv   (lines: "<workload>:<figure>\t<program>\t<value>")
"""
import statistics
import sys
from collections import defaultdict

FIGURES = [
    ("seconds", "s", "{:.2f}"),
    ("mb_per_s", "MB/s", "{:.0f}"),
    ("files_per_s", "files/s", "{:.0f}"),
    ("sender_cpu_s", "send CPU s", "{:.2f}"),
    ("receiver_cpu_s", "recv CPU s", "{:.2f}"),
    ("sender_rss_mib", "send RSS MiB", "{:.1f}"),
    ("receiver_rss_mib", "recv RSS MiB", "{:.1f}"),
    ("receiver_growth_mib", "recv +RSS MiB", "{:.1f}"),
]
WORKLOADS = ["big", "small", "photos", "small-delay", "many"]
PROGRAMS = ["skiffline", "skiffline-window", "scp", "rsync", "curl"]
OURS = "skiffline"


def load(path):
    rows = defaultdict(list)
    for line in open(path):
        metric, program, value = line.rstrip("\n").split("\t")
        workload, figure = metric.split(":")
        rows[(workload, figure, program)].append(float(value))
    return rows


def median(rows, workload, figure, program):
    values = rows.get((workload, figure, program))
    return statistics.median(values) if values else None


def print_table(rows):
    header = f"{'workload':12} {'program':17}" + "".join(f"{label:>22}" for _, label, _ in FIGURES)
    print(header)
    for workload in WORKLOADS:
        for program in PROGRAMS:
            cells = []
            for figure, _, form in FIGURES:
                values = rows.get((workload, figure, program))
                if not values:
                    cells.append(f"{'':>22}")
                    continue
                text = (form.format(statistics.median(values)) + " [" + form.format(min(values)) +
                        ".." + form.format(max(values)) + "]")
                cells.append(f"{text:>22}")
            if any(cell.strip() for cell in cells):
                print(f"{workload:12} {program:17}" + "".join(cells))


def print_ratios(rows):
    print("\ntime of ours / time of the other (medians; below 1: ours is faster)")
    for workload in WORKLOADS:
        ours = median(rows, workload, "seconds", OURS)
        if ours is None:
            continue
        parts = []
        for program in PROGRAMS:
            other = median(rows, workload, "seconds", program)
            if program != OURS and other:
                parts.append(f"{program} {ours / other:.2f}")
        print(f"  {workload:12} " + ", ".join(parts))


def verdict(met):
    return "met" if met else "NOT met"


def print_targets(rows):
    print("\ntargets (medians of this run)")
    for workload in ("small", "small-delay"):
        ours = median(rows, workload, "seconds", OURS)
        rsync = median(rows, workload, "seconds", "rsync")
        if ours and rsync:
            ratio = ours / rsync
            print(f"  {workload:12} ours / rsync = {ratio:.2f}  (<= 0.50): {verdict(ratio <= 0.5)}")
    ours = median(rows, "photos", "seconds", OURS)
    ssh = [v for v in (median(rows, "photos", "seconds", p) for p in ("scp", "rsync")) if v]
    if ours and ssh:
        ratio = ours / min(ssh)
        print(f"  {'photos':12} ours / faster of scp, rsync = {ratio:.2f}  (<= 0.70): "
              f"{verdict(ratio <= 0.7)}")
    ours = median(rows, "big", "mb_per_s", OURS)
    curl = median(rows, "big", "mb_per_s", "curl")
    if ours and curl:
        ratio = ours / curl
        print(f"  {'big':12} ours MB/s / curl->nginx MB/s = {ratio:.2f}  (>= 0.95): "
              f"{verdict(ratio >= 0.95)}")
    for workload in ("small", "big"):
        rss = median(rows, workload, "sender_rss_mib", OURS)
        if rss is not None:
            print(f"  {workload:12} skiffline send peak RSS = {rss:.1f} MiB  (<= 32): "
                  f"{verdict(rss <= 32)}")
    growth = median(rows, "many", "receiver_growth_mib", OURS)
    if growth is not None:
        print(f"  {'many':12} receiver's peak RSS above its RSS before = {growth:.1f} MiB  "
              f"(<= 16): {verdict(growth <= 16)}")


def main():
    rows = load(sys.argv[1])
    print_table(rows)
    print_ratios(rows)
    print_targets(rows)


if __name__ == "__main__":
    main()
