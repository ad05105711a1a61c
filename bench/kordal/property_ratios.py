#!/usr/bin/env python3
"""Prints the ratios of bench_property_collection's medians (wall time): Save+Load of 1,000
properties against python3-olefile reading the same image in the same run, and the time per
property at 100 against 1,000 properties (1.0 when the cost grows linearly). Input: the JSON of
--benchmark_format=json with repetitions."""
import json
import re
import sys


def main(path):
    data = json.load(open(path))
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            m = re.match(r"BM_(\w+)/(\d+)", b["run_name"])
            if m:
                medians[(m.group(1), int(m.group(2)))] = b["real_time"]
    ours, olefile = medians.get(("SaveLoad", 1000)), medians.get(("OlefileRead", 1000))
    if ours and olefile:
        print(f"Save+Load of 1,000 properties: {ours:.0f} us; olefile reading them: {olefile:.0f} us; "
              f"ours/olefile {ours / olefile:.2f}")
    for case in ("SaveLoad", "Save", "Load"):
        small, large = medians.get((case, 100)), medians.get((case, 1000))
        if small and large:
            print(f"{case}: {small * 10:.0f} ns per property at 100, {large:.0f} ns at 1,000; "
                  f"1,000/100 {large / 1000 / (small / 100):.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
