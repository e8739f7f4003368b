#!/usr/bin/env python3
"""Compares two dumps of compareOutputs' double outputs by value.

    DENSITYTREES_COMPARE_VALUES=before.txt  (run compareOutputs on the old modules)
    DENSITYTREES_COMPARE_VALUES=after.txt   (and on the new ones)
    scripts/compareValues.py before.txt after.txt [shown]

For every output in both that differs, prints its label, how many values
differ and the largest relative change, |a - b| / max(|a|, |b|), the largest
first (shown lines, default 20); then the largest over all outputs.
"""
import math
import sys


def read(path):
    out = {}
    with open(path) as f:
        for line in f:
            label, _, values = line.rstrip("\n").partition("\t")
            out.setdefault(label, []).append([float(v) for v in values.split()])
    return out


def change(a, b):
    if a == b or (math.isnan(a) and math.isnan(b)):
        return 0.0
    if not (math.isfinite(a) and math.isfinite(b)):
        return math.inf
    return abs(a - b) / max(abs(a), abs(b))


def main():
    before, after = read(sys.argv[1]), read(sys.argv[2])
    shown = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rows = []
    for label, runs in after.items():
        for k, values in enumerate(runs):
            if label not in before or k >= len(before[label]):
                continue
            old = before[label][k]
            if len(old) != len(values):
                rows.append((math.inf, label, -1, len(values)))
                continue
            changes = [change(a, b) for a, b in zip(old, values)]
            moved = sum(1 for c in changes if c > 0)
            if moved:
                rows.append((max(changes), label, moved, len(values)))
    rows.sort(reverse=True)
    for worst, label, moved, n in rows[:shown]:
        print(f"{worst:10.3e}  {moved:7d} of {n:7d}  {label}")
    print(f"outputs that differ: {len(rows)}; largest relative change: {rows[0][0] if rows else 0.0:.3e}")


if __name__ == "__main__":
    main()
