#!/usr/bin/python3
"""Reads the figures scripts/bench.sh collected (one tab-separated row per FIGURE line of a run) and
answers what it asks: whether a program's figures spread too widely over its runs, or the table of them all.

  bench_figures.py add <figures.tsv> <program> <run> <load_before> <load_after> <status> < program output
  bench_figures.py wide <figures.tsv> <program> <spread>     exit 0 when a figure's runs differ by more
  bench_figures.py table <figures.tsv> <spread>

The FIGURE line is defined in bench/figures.hpp.
"""
import math
import re
import statistics
import sys

FIELDS = ["program", "run", "name", "value", "unit", "anchor", "target", "load_before", "load_after"]
TARGET = re.compile(r"^(<=|>=|<|>)([0-9.eE+-]+)(x?)$")


def number(text):
    try:
        v = float(text)
    except ValueError:
        return None
    return v if math.isfinite(v) else None


def read(path):
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == len(FIELDS):
                    rows.append(dict(zip(FIELDS, parts)))
    except FileNotFoundError:
        pass
    return rows


def add(path, program, run, load_before, load_after, status):
    count = 0
    with open(path, "a", encoding="utf-8") as out:
        for line in sys.stdin:
            line = line.strip()
            if line.startswith("FIGURE-ERROR "):
                fields = dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
                out.write("\t".join([program, run, fields.get("name", "?"),
                                     "error:" + fields.get("message", "-"), "-", "-", "-", load_before,
                                     load_after]) + "\n")
                continue
            if not line.startswith("FIGURE "):
                continue
            fields = dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
            if "name" not in fields or "value" not in fields:
                continue
            out.write("\t".join([program, run, fields["name"], fields["value"], fields.get("unit", "-"),
                                 fields.get("anchor", "-"), fields.get("target", "-"), load_before,
                                 load_after]) + "\n")
            count += 1
        if count == 0 or status != "0":
            # A program that failed or printed no figure gets a row of its own, so the table shows it.
            out.write("\t".join([program, run, program + ":exit", "no-figures" if status == "0" else "exit_" + status,
                                 "-", "-", "-", load_before, load_after]) + "\n")


def spread_of(values):
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return 0.0
    mid = statistics.median(values)
    if mid == 0:
        return 0.0 if max(values) == min(values) else math.inf
    return (max(values) - min(values)) / abs(mid)


def by_name(rows):
    names = {}
    for r in rows:
        names.setdefault(r["name"], []).append(r)
    return names


def wide(path, program, limit):
    rows = [r for r in read(path) if r["program"] == program]
    for name, runs in by_name(rows).items():
        if spread_of([number(r["value"]) for r in runs]) > limit:
            return 0
    return 1


def verdict(target, value, ratio):
    m = TARGET.match(target or "")
    if not m or value is None:
        return "-"
    op, bound, on_ratio = m.group(1), float(m.group(2)), m.group(3) == "x"
    x = ratio if on_ratio else value
    if x is None:
        return "-"
    ok = {"<": x < bound, "<=": x <= bound, ">": x > bound, ">=": x >= bound}[op]
    return "yes" if ok else "no"


def fmt(v):
    if v is None:
        return "-"
    if v == 0:
        return "0"
    if abs(v) >= 1000:
        return f"{v:.0f}"
    if abs(v) >= 1:
        return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"
    return f"{v:.3g}"


def table(path, limit):
    rows = read(path)
    names = by_name(rows)
    medians = {name: statistics.median([v for v in (number(r["value"]) for r in runs) if v is not None] or [math.nan])
               for name, runs in names.items()}
    header = ["figure", "value", "unit", "anchor", "ratio", "target", "met", "load", "runs", "spread"]
    lines = []
    for name, runs in names.items():
        values = [number(r["value"]) for r in runs]
        good = [v for v in values if v is not None]
        value = statistics.median(good) if good else None
        anchors = []
        for r in runs:
            a = r["anchor"]
            if a.startswith("@"):
                ref = medians.get(a[1:])
                anchors.append(ref if ref is not None and not math.isnan(ref) else None)
            else:
                anchors.append(number(a))
        anchors = [a for a in anchors if a is not None]
        anchor = statistics.median(anchors) if anchors else None
        ratio = value / anchor if value is not None and anchor else None
        target = runs[-1]["target"]
        loads = [number(x) for r in runs for x in (r["load_before"], r["load_after"])]
        loads = [x for x in loads if x is not None]
        spread = spread_of(values)
        shown = fmt(value) if value is not None else runs[-1]["value"]
        lines.append([name, shown, runs[-1]["unit"], fmt(anchor), fmt(ratio), target,
                      verdict(target, value, ratio), f"{max(loads):.1f}" if loads else "-", str(len(runs)),
                      "-" if len(good) < 2 else (f"{100 * spread:.0f}%" + (" wide" if spread > limit else ""))])
    widths = [max(len(h), *(len(l[i]) for l in lines)) if lines else len(h) for i, h in enumerate(header)]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    for l in lines:
        print("  ".join(c.ljust(w) for c, w in zip(l, widths)).rstrip())
    met = [l[6] for l in lines]
    print(f"\n{len(lines)} figures: {met.count('yes')} targets met, {met.count('no')} missed; "
          f"value and anchor are medians over the runs; load is the highest 1-minute load average "
          f"seen beside them (this machine has {cpu_count()} CPUs)")


def cpu_count():
    import os
    return os.cpu_count() or 0


def main(argv):
    if len(argv) >= 8 and argv[1] == "add":
        add(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7])
        return 0
    if len(argv) == 5 and argv[1] == "wide":
        return wide(argv[2], argv[3], float(argv[4]))
    if len(argv) == 4 and argv[1] == "table":
        table(argv[2], float(argv[3]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
