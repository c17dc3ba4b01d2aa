#!/usr/bin/env python3
"""Draws the figures of scale.py against the number of rows: one or more of
its --out files (the repetitions of all of them pooled; a point is their
median, the bar their range), six panels in one PNG (the round's ratio also
for the other builds of the rotation, --also):

- the round: time and CPU of bench_scale's round and of the connected floor,
  and their ratios (each repetition over its own floor);
- the page: bytes plain and gzip;
- a scrape's CPU: between rounds (sequential GETs) and the first after a
  round, plain and gzip, beside the scrape floor serving the same page, and
  the ratios of the first two to the floor;
- the process: VmRSS after the rounds and descriptors idle and at a round's
  peak.

    python3 bench/scale_plot.py --out bench/scale.png run1.json run2.json

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import json
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def pooled(paths, build=None):
    """The repetitions of this build, or of another build of the rotation (--also)."""
    runs = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        results = data["results"] if build is None else data.get("builds", {}).get(build, {})
        for rows, figures in results.items():
            runs.setdefault(int(rows), []).extend(figures)
    return dict(sorted(runs.items()))


def other_builds(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            names.update(json.load(f).get("builds", {}))
    return sorted(names)


def series(ax, runs, key, label, scale=1.0, **style):
    rows = list(runs)
    values = [[r[key] * scale for r in runs[n]] for n in rows]
    mid = [statistics.median(v) for v in values]
    low = [m - min(v) for m, v in zip(mid, values)]
    high = [max(v) - m for m, v in zip(mid, values)]
    ax.errorbar(rows, mid, yerr=[low, high], label=label, marker="o", capsize=3, **style)


def ratio(ax, runs, key, floor, label, **style):
    """Each repetition's figure over the floor of the same repetition."""
    rows = list(runs)
    values = [[r[key] / r[floor] for r in runs[n]] for n in rows]
    mid = [statistics.median(v) for v in values]
    low = [m - min(v) for m, v in zip(mid, values)]
    high = [max(v) - m for m, v in zip(mid, values)]
    ax.errorbar(rows, mid, yerr=[low, high], label=label, marker="o", capsize=3, **style)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="+", help="scale.py --out files")
    parser.add_argument("--out", default="scale.png")
    args = parser.parse_args()
    runs = pooled(args.runs)

    fig, axes = plt.subplots(2, 3, figsize=(15, 8.5))
    ax = axes[0][0]
    series(ax, runs, "round_ms", "round, tz61-stats")
    series(ax, runs, "cpu_ms", "CPU per round, tz61-stats", linestyle="--")
    series(ax, runs, "floor_round_ms", "round, connected floor")
    series(ax, runs, "floor_cpu_ms", "CPU per round, connected floor", linestyle="--")
    ax.set_title("A round of N rows")
    ax.set_ylabel("ms")

    ax = axes[0][1]
    ratio(ax, runs, "round_ms", "floor_round_ms", "round")
    ratio(ax, runs, "cpu_ms", "floor_cpu_ms", "CPU per round", linestyle="--")
    for build in other_builds(args.runs):
        ratio(ax, pooled(args.runs, build), "round_ms", "floor_round_ms", f"round, {build}", color="grey")
    ax.axhline(1.15, color="grey", linewidth=0.8, linestyle=":", label="1.15x")
    ax.set_title("The round over the connected floor, same run")
    ax.set_ylabel("ratio")

    ax = axes[0][2]
    series(ax, runs, "bytes_plain", "plain", scale=1e-3)
    series(ax, runs, "bytes_gzip", "gzip", scale=1e-3)
    ax.set_title("The page")
    ax.set_ylabel("kB")

    ax = axes[1][0]
    series(ax, runs, "scrape_plain_us", "plain, between rounds")
    series(ax, runs, "scrape_gzip_us", "gzip, between rounds")
    series(ax, runs, "after_round_plain_us", "plain, first after a round (new connection)", linestyle=":")
    series(ax, runs, "after_round_gzip_us", "gzip, first after a round (new connection)", linestyle=":")
    series(ax, runs, "floor_plain_us", "scrape floor, plain", linestyle="--")
    series(ax, runs, "floor_gzip_us", "scrape floor, gzip", linestyle="--")
    ax.set_title("CPU of a scrape")
    ax.set_ylabel("µs")

    ax = axes[1][1]
    ratio(ax, runs, "scrape_plain_us", "floor_plain_us", "plain, between rounds")
    ratio(ax, runs, "scrape_gzip_us", "floor_gzip_us", "gzip, between rounds")
    ax.set_title("A scrape between rounds over the scrape floor")
    ax.set_ylabel("ratio")

    ax = axes[1][2]
    series(ax, runs, "rss_mib", "VmRSS after the rounds (MiB)")
    series(ax, runs, "fds_idle", "descriptors, idle")
    series(ax, runs, "fds_peak", "descriptors at a round's peak")
    ax.set_title("The process")
    ax.set_ylabel("MiB / descriptors")

    for ax in (a for row in axes for a in row):
        ax.set_xscale("log")
        if ax.get_ylabel() != "ratio":
            ax.set_yscale("log")
        ax.set_xlabel("rows")
        ax.set_xticks(list(runs), [f"{n:,}" for n in runs])
        ax.minorticks_off()
        ax.grid(True, which="major", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("tz61-stats at scale: the DNS source and the endpoint in one process (bench/scale.py)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=90)


if __name__ == "__main__":
    main()
