#!/usr/bin/env python3
"""Turns vortrace-bench results (--json FILE) into one picture.

    tools/plot_bench.py [-o scaling.png] [--title TEXT] RESULTS.json [MORE.json ...]

The first panel shows the median time of the 200 steps against the workers
for each mode, log-log, with the range of the runs as error bars and the
ideal scaling from one worker as a dotted line; noisy rows are drawn
hollow.  The second shows the parallel efficiency against the workers (the
one-worker time over n times the n-worker time).  Where the results hold
several particle counts, these panels show the largest, and a third shows
the time per particle and step against the particles.  Each mode has its
own colour and marker in every file; several files are told apart by line
style, and the points of one mode's files are set a little apart so that
none hides another.
"""
import argparse
import json
import math
import pathlib
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pictures  # noqa: E402

plt = pictures.matplotlib_pyplot("plot_bench")
import matplotlib.ticker  # noqa: E402

# One colour and marker a mode, the same in every picture.
STYLE = {"host": ("tab:gray", "s"), "floor": ("tab:brown", "v"), "device": ("tab:blue", "o"),
         "loop": ("tab:orange", "^"), "vector-loop": ("tab:green", "D"), "bound": ("black", "*"),
         "opencl": ("tab:purple", "P"), "launch": ("tab:red", "x")}
LINES = ["-", "--", "-.", ":"]
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def fail(message):
    sys.exit(f"plot_bench: {pictures.printable(message)}")


def row_of(name):
    """(mode, workers, particles) of a row's name, such as
    device/workers:15/particles:65536; None for a name of another form."""
    parts = name.split("/")
    if len(parts) < 3 or not parts[1].startswith("workers:") or not parts[2].startswith("particles:"):
        return None
    workers, particles = parts[1][8:], parts[2][10:]
    if not (workers.isdigit() and particles.isdigit() and workers.isascii() and particles.isascii()):
        return None
    if not (1 <= int(workers) <= 1 << 20 and 1 <= int(particles) <= 1 << 40):
        return None
    return parts[0], int(workers), int(particles)


MAX_BYTES = 1 << 30  # results of many runs are some tens of MB


def figure_of(value, finite=True):
    """A figure drawn on the axes: a number (finite, unless told), or None
    where there is none."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or (finite and not math.isfinite(value)):
        raise TypeError("not a number")
    return float(value)


def load(path):
    """The rows of a results file: mode, workers, particles, the median,
    min and max seconds of its runs, and noisy, efficiency and ns per
    particle-step from the figures on its entries.  Runs that failed are
    passed over, and so are the library's aggregates but in a file of
    aggregates only."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_BYTES + 1)
        if len(data) > MAX_BYTES:
            fail(f"cannot read {path}: larger than {MAX_BYTES >> 20} MB, no results file")
        document = json.loads(data.decode("utf-8"))
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    except (UnicodeDecodeError, ValueError) as e:
        fail(f"cannot read {path}: {e}")
    except RecursionError:
        fail(f"cannot read {path}: nested deeper than results are")
    if not isinstance(document, dict) or not isinstance(document.get("benchmarks"), list):
        fail(f"{path} is not vortrace-bench results (no \"benchmarks\" list)")
    rows, aggregates = {}, {}
    for entry in document["benchmarks"]:
        if not isinstance(entry, dict) or entry.get("error_occurred"):
            continue
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") in ("median", "min", "max") and \
                isinstance(entry.get("run_name"), str):
            # A file of aggregates only (--benchmark_report_aggregates_only):
            # a row's median, min and max stand for its runs.
            aggregates.setdefault(entry["run_name"], {})[entry["aggregate_name"]] = entry
            continue
        if entry.get("run_type", "iteration") != "iteration":
            continue
        try:
            key = row_of(str(entry["run_name"]))
            if key is None:
                continue
            time = figure_of(entry["real_time"], finite=False)
            seconds = time * UNITS[entry["time_unit"]] if time is not None else math.nan
            efficiency = figure_of(entry.get("parallel_efficiency"))
            per_step = figure_of(entry.get("ns_per_particle_step"))
        except (KeyError, TypeError, ValueError):
            fail(f"{path}: an entry of another shape: {entry.get('name')!r}")
        # A time the log axes cannot show is no time a run can take.
        if not (math.isfinite(seconds) and 1e-9 <= seconds <= 1e9):
            fail(f"{path}: {entry.get('name')!r} has the time {entry['real_time']!r}, "
                 "not a positive number of seconds from 1e-9 to 1e9")
        row = rows.setdefault(entry["run_name"], {"mode": key[0], "workers": key[1], "particles": key[2],
                                                  "times": [], "noisy": bool(entry.get("noisy")),
                                                  "efficiency": efficiency, "ns_per_particle_step": per_step})
        row["times"].append(seconds)
    for row in rows.values():
        row.update(median=statistics.median(row["times"]), min=min(row["times"]), max=max(row["times"]))
    for name, found in aggregates.items():
        key = row_of(name)
        if name in rows or key is None or len(found) < 3:
            continue
        median = found["median"]
        try:
            times = {k: figure_of(e["real_time"]) * UNITS[e["time_unit"]] for k, e in found.items()}
            efficiency, per_step = figure_of(median.get("parallel_efficiency")), figure_of(median.get("ns_per_particle_step"))
        except (KeyError, TypeError, ValueError):
            fail(f"{path}: an entry of another shape: {median.get('name')!r}")
        if not all(1e-9 <= t <= 1e9 for t in times.values()):
            fail(f"{path}: {median.get('name')!r} has a time that is not a positive number of seconds from 1e-9 to 1e9")
        rows[name] = {"mode": key[0], "workers": key[1], "particles": key[2], "noisy": bool(median.get("noisy")),
                      "efficiency": efficiency, "ns_per_particle_step": per_step, **times}
    rows = [r for r in rows.values() if all(k in r for k in ("median", "min", "max"))]
    if not rows:
        fail(f"{path} holds no vortrace-bench rows")
    context = document.get("context", {})
    if not isinstance(context, dict):
        fail(f"{path}: its \"context\" is not an object")
    return context, rows


def log_ticks(axis, low, high):
    """Labelled ticks at 1, 2 and 5 times the powers of ten between low and high."""
    ticks = []
    for power in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1):
        for step in (1, 2, 5):
            value = step * 10.0 ** power
            if low / 1.3 <= value <= high * 1.3:
                ticks.append(value)
    axis.set_major_locator(matplotlib.ticker.FixedLocator(ticks))
    axis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    axis.set_minor_locator(matplotlib.ticker.NullLocator())


def plot(paths, output, title):
    files = [(pathlib.Path(p).stem, *load(p)) for p in paths]
    several_sizes = any(len({r["particles"] for r in rows}) > 1 for _, _, rows in files)
    panels = 3 if several_sizes else 2
    figure, axes = plt.subplots(1, panels, figsize=(6.2 * panels + 2.2, 5), squeeze=False)
    scaling, efficiency = axes[0][0], axes[0][1]
    modes = [m for m in STYLE if any(r["mode"] == m for _, _, rows in files for r in rows)]
    modes += sorted({r["mode"] for _, _, rows in files for r in rows} - set(modes))
    all_workers, all_times = set(), []
    for f, (name, _, rows) in enumerate(files):
        largest = max(r["particles"] for r in rows)
        line = LINES[f % len(LINES)]
        for m_index, mode in enumerate(modes):
            colour, marker = STYLE.get(mode, ("tab:olive", "h"))
            shown = sorted((r for r in rows if r["mode"] == mode and r["particles"] == largest),
                           key=lambda r: r["workers"])
            if not shown:
                continue
            # Modes (and files) side by side at each worker count, a few per
            # cent apart on the log axis, so that equal times stay visible.
            shift = 1.0 + 0.025 * (m_index - (len(modes) - 1) / 2) + 0.012 * f
            workers = [r["workers"] * shift for r in shown]
            median = [r["median"] for r in shown]
            all_workers.update(r["workers"] for r in shown)
            all_times += [r["min"] for r in shown] + [r["max"] for r in shown]
            label = f"{mode}" + (f" ({name})" if len(files) > 1 else "")
            scaling.errorbar(workers, median, yerr=[[r["median"] - r["min"] for r in shown],
                                                    [r["max"] - r["median"] for r in shown]],
                             color=colour, linestyle=line, marker=None, capsize=3, label=label, zorder=2)
            for w, t, r in zip(workers, median, shown):
                scaling.plot(w, t, marker, color=colour, markersize=7, zorder=3,
                             markerfacecolor="white" if r["noisy"] else colour)
            if len(shown) > 1 and shown[0]["workers"] == 1 and mode != "launch":
                scaling.plot(workers, [median[0] / r["workers"] for r in shown], ":", color=colour,
                             linewidth=1, zorder=1)
            eff = [(w, r["efficiency"]) for w, r in zip(workers, shown) if r.get("efficiency")]
            if eff:
                efficiency.plot([w for w, _ in eff], [100 * e for _, e in eff], color=colour, linestyle=line,
                                marker=marker, label=label)
    size_note = {max(r["particles"] for r in rows) for _, _, rows in files}
    of = f" of {size_note.pop()} particles" if len(size_note) == 1 else ""
    for axis in (scaling, efficiency):
        axis.set_xscale("log", base=2)
        axis.set_xticks(sorted(all_workers))
        axis.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        axis.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        axis.set_xlabel("workers")
        axis.grid(True, which="major", alpha=0.3)
    scaling.set_yscale("log")
    log_ticks(scaling.yaxis, min(all_times), max(all_times))
    scaling.set_ylabel("time of 200 steps, s (median; bars: fastest to slowest run)")
    scaling.set_title(f"Time{of} (dotted: ideal scaling; hollow: noisy)")
    efficiency.set_ylabel("parallel efficiency, %")
    efficiency.set_title("Parallel efficiency (one worker's time over n times n workers')")
    efficiency.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    efficiency.axhline(100, color="gray", linewidth=0.8, linestyle=":")
    if several_sizes:
        sizes = axes[0][2]
        values = []
        for f, (name, _, rows) in enumerate(files):
            for mode in modes:
                colour, marker = STYLE.get(mode, ("tab:olive", "h"))
                for workers in sorted({r["workers"] for r in rows if r["mode"] == mode}):
                    shown = sorted((r for r in rows if r["mode"] == mode and r["workers"] == workers
                                    and r.get("ns_per_particle_step")), key=lambda r: r["particles"])
                    if len(shown) < 2:
                        continue
                    values += [r["ns_per_particle_step"] for r in shown]
                    sizes.plot([r["particles"] for r in shown], [r["ns_per_particle_step"] for r in shown],
                               color=colour, marker=marker, linestyle=LINES[f % len(LINES)],
                               alpha=0.4 + 0.6 * workers / max(all_workers))
        sizes.set_xscale("log", base=2)
        sizes.set_yscale("log")
        if values:
            log_ticks(sizes.yaxis, min(values), max(values))
        sizes.set_xlabel("particles")
        sizes.set_ylabel("ns per particle and step (median)")
        sizes.set_title("Time per particle and step (fainter: fewer workers)")
        sizes.grid(True, which="major", alpha=0.3)
    handles, labels = scaling.get_legend_handles_labels()
    figure.legend(handles, labels, loc="center right", fontsize="small", title="mode")
    context = files[0][1]
    figure.suptitle(title or f"vortrace-bench on {context.get('cpu', 'an unknown CPU')}, "
                    f"{context.get('cores_allowed', '?')} cores allowed, commit {context.get('commit', '?')}")
    figure.tight_layout(rect=(0, 0, 1 - 2.0 / (6.2 * panels + 2.2), 1))
    pictures.save_png("plot_bench", figure, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=pictures.STATUSES)
    parser.add_argument("results", nargs="+", help="JSON files written by vortrace-bench --json")
    parser.add_argument("-o", "--output", default="scaling.png", help=pictures.OUTPUT_HELP.format(default="scaling.png"))
    parser.add_argument("--title", help="the picture's title (default: the machine and commit)")
    arguments = parser.parse_args()
    pictures.refuse_folder("plot_bench", arguments.output)
    plot(arguments.results, arguments.output, arguments.title)


if __name__ == "__main__":
    pictures.run_tool("plot_bench", main)
