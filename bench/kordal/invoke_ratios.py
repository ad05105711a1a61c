#!/usr/bin/env python3
"""Prints the ratios of bench_invoke's medians: each Invoke_ case against its Host_ and Hand_
baselines of the same run. Input: the JSON of --benchmark_format=json with repetitions."""
import json
import sys


def main(path):
    data = json.load(open(path))
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["cpu_time"]
    for case in sorted({n.split("_", 1)[1] for n in medians if n.startswith("Invoke_")}):
        inv, host, hand = (medians.get(f"{p}_{case}") for p in ("Invoke", "Host", "Hand"))
        print(f"{case}: Invoke {inv:.1f} ns, host {host:.1f} ns, hand-written {hand:.1f} ns; "
              f"Invoke/host {inv / host:.2f}, Invoke/hand-written {inv / hand:.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
