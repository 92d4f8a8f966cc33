#!/usr/bin/env python3
"""Turns vortrace-bench JSON results (--json FILE) into one PNG picture.

    tools/plot_bench.py [-o scaling.png] [--title TEXT] RESULTS.json [MORE.json ...]

The first panel shows the median time of the 200 steps against the workers
for each mode, log-log, with the range of the runs as error bars and the
ideal scaling from one worker as a dotted line; noisy rows are drawn hollow.
Where the results hold several particle counts, the panel shows the largest,
and a second panel shows the time per particle and step against the
particles.  Several files are drawn together, each labelled by its name.
"""
import argparse
import json
import os
import pathlib
import sys

try:
    import matplotlib
except ImportError:
    # Debian's python3-matplotlib belongs to the system's interpreter, which
    # need not be the first python3 on the PATH.
    system = "/usr/bin/python3"
    if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
        os.execv(system, [system, *sys.argv])
    sys.exit("plot_bench: needs matplotlib (Debian: python3-matplotlib, which tools/setup.sh installs)")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402


def load(path):
    try:
        with open(path) as f:
            document = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        sys.exit(f"plot_bench: cannot read {path}: {e}")
    if not isinstance(document, dict) or not isinstance(document.get("results"), list):
        sys.exit(f"plot_bench: {path} is not a vortrace-bench JSON document")
    return document


def series(document, key):
    """The rows of a document grouped by key(row), each group sorted."""
    groups = {}
    for row in document["results"]:
        groups.setdefault(key(row), []).append(row)
    return groups


def plot(paths, output, title):
    documents = [(pathlib.Path(p).stem, load(p)) for p in paths]
    several_sizes = any(len({r["particles"] for r in d["results"]}) > 1 for _, d in documents)
    figure, axes = plt.subplots(1, 2 if several_sizes else 1, figsize=(13 if several_sizes else 7, 5),
                                squeeze=False)
    scaling = axes[0][0]
    all_workers = set()
    for name, document in documents:
        largest = max(r["particles"] for r in document["results"])
        label = f"{name}, {largest} particles: " if len(documents) > 1 else ""
        for mode, rows in series(document, lambda r: r["mode"]).items():
            rows = sorted((r for r in rows if r["particles"] == largest), key=lambda r: r["workers"])
            workers = [r["workers"] for r in rows]
            all_workers.update(workers)
            median = [r["median_s"] for r in rows]
            errors = [[r["median_s"] - r["min_s"] for r in rows], [r["max_s"] - r["median_s"] for r in rows]]
            line = scaling.errorbar(workers, median, yerr=errors, capsize=3, label=f"{label}{mode}")[0]
            for w, m, r in zip(workers, median, rows):
                scaling.plot(w, m, "o", color=line.get_color(),
                             markerfacecolor="white" if r["noisy"] else line.get_color())
            if len(rows) > 1 and rows[0]["workers"] == 1:
                ideal = [median[0] / w for w in workers]
                scaling.plot(workers, ideal, ":", color=line.get_color(), linewidth=1)
    sizes_shown = {max(r["particles"] for r in d["results"]) for _, d in documents}
    scaling.set_title("200 steps" + (f" of {sizes_shown.pop()} particles" if len(sizes_shown) == 1 else "") +
                      " (dotted: ideal scaling; hollow: noisy)")
    scaling.set_xscale("log", base=2)
    scaling.set_yscale("log")
    scaling.set_xticks(sorted(all_workers))
    scaling.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    scaling.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    scaling.set_xlabel("workers")
    scaling.set_ylabel("median time, s (bars: fastest to slowest run)")
    scaling.grid(True, which="both", alpha=0.3)
    scaling.legend(fontsize="small")
    if several_sizes:
        sizes = axes[0][1]
        for name, document in documents:
            label = f"{name}: " if len(documents) > 1 else ""
            for (mode, workers), rows in series(document, lambda r: (r["mode"], r["workers"])).items():
                rows = sorted(rows, key=lambda r: r["particles"])
                if len(rows) < 2:
                    continue
                sizes.plot([r["particles"] for r in rows], [r["ns_per_particle_step"] for r in rows],
                           marker="o", label=f"{label}{mode}, {workers} worker{'s' * (workers != 1)}")
        sizes.set_xscale("log", base=2)
        sizes.set_yscale("log")
        sizes.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        sizes.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        sizes.set_xlabel("particles")
        sizes.set_ylabel("ns per particle and step (median)")
        sizes.set_title("Time per particle and step")
        sizes.grid(True, which="both", alpha=0.3)
        sizes.legend(fontsize="small")
    context = documents[0][1].get("context", {})
    figure.suptitle(title or f"vortrace-bench on {context.get('cpu', 'an unknown CPU')}, "
                    f"{context.get('cores_allowed', '?')} cores, commit {context.get('commit', '?')}")
    figure.tight_layout()
    try:
        figure.savefig(output, dpi=110)
    except OSError as e:
        sys.exit(f"plot_bench: cannot write {output}: {e}")
    print(f"plot_bench: wrote {output}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", nargs="+", help="JSON files written by vortrace-bench --json")
    parser.add_argument("-o", "--output", default="scaling.png", help="the PNG file (default scaling.png)")
    parser.add_argument("--title", help="the picture's title (default: the machine and commit)")
    arguments = parser.parse_args()
    plot(arguments.results, arguments.output, arguments.title)


if __name__ == "__main__":
    main()
