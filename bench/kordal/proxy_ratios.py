#!/usr/bin/env python3
"""Prints the ratios of bench_client_proxy's medians: each Proxy_ case against the Direct_ case of
the same name in the same run. Input: the JSON of --benchmark_format=json with repetitions."""
import json
import sys


def main(path):
    data = json.load(open(path))
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["cpu_time"]
    for case in sorted({n.split("_", 1)[1] for n in medians if n.startswith("Proxy_")}):
        proxy, direct = medians.get(f"Proxy_{case}"), medians.get(f"Direct_{case}")
        print(f"{case}: proxy {proxy:.1f} ns, direct Invoke {direct:.1f} ns; proxy/direct {proxy / direct:.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
