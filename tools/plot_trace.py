#!/usr/bin/env python3
"""Draws a few launches, or one frame, of a vortrace timeline
(VORTRACE_TRACE=FILE) as a picture: one row a thread, one bar an event.

    tools/plot_trace.py TRACE.json -o launch.png [--launch K] [--launches N]
    tools/plot_trace.py TRACE.json -o frame.png --frame K

The picture spans launches K .. K+N-1 of the run (default: 3 launches from
the 100th, or the last ones of a shorter run), or with --frame the K-th
frame: from its copy to the host, on the launching thread, to its file on
the frame writer's.  Events inside others are drawn as thinner bars on
top of them (a chunk inside its job); instants as markers.  Perfetto and
chrome://tracing open the same file, for a look at the whole run.
"""
import argparse
import json
import math
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pictures  # noqa: E402

TOOL = "plot_trace"

# One colour an event, the same in every picture.
COLOURS = {"launch": "#d9ead3", "copy": "#d9d2e9", "job": "#eeeeee", "own chunk": "tab:blue",
           "taken chunk": "tab:orange", "spin": "#bbbbbb", "sleep": "#555555", "frame": "#fff2cc",
           "frame copy": "tab:red", "frame wait": "tab:pink", "draw": "tab:green", "palette": "tab:cyan",
           "encode": "tab:olive", "file": "tab:brown", "pixels": "#9edae5"}
OTHER = "tab:purple"
MARKERS = {"sit out": ("x", "tab:red"), "fell behind": ("v", "black"), "job over before its copy": (".", "gray"),
           "new split": ("d", "tab:purple")}
HEIGHTS = [0.8, 0.55, 0.35, 0.2]  # of a bar at each depth of nesting
MAX_ROWS = 64  # threads drawn; a picture of thousands of rows is none


class TraceError(Exception):
    pass


MAX_BYTES = 1 << 30  # a trace of a long bench run is some hundreds of MB


def finite(value, limit=1e15):
    """Whether value is a number a time can be: not a boolean, finite, and
    within limit (microseconds: about 30 years)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and \
        math.isfinite(float(value) if abs(value) < 1e300 else math.inf) and abs(value) <= limit


def load(path):
    """The threads (tid, name) in their rows' order, and the complete and
    instant events, each a dict with name, tid, start, end (microseconds)
    and args."""
    too_large = TraceError(f"{path} is larger than {MAX_BYTES >> 20} MB, no trace of ours")
    try:
        with open(path, "rb") as f:
            # Told by its size where it has one (a sparse file reads as
            # zeros); a pipe is read up to the bound.
            if os.fstat(f.fileno()).st_size > MAX_BYTES:
                raise too_large
            data = f.read(MAX_BYTES + 1)
    except OSError as e:
        raise TraceError(f"cannot read {path}: {e.strerror}")
    if len(data) > MAX_BYTES:
        raise too_large
    try:
        document = json.loads(data.decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise TraceError(f"{path} is not JSON: {e}")
    except RecursionError:
        raise TraceError(f"{path} is not a trace: nested deeper than a trace is")
    raw = document.get("traceEvents") if isinstance(document, dict) else document
    if not isinstance(raw, list):
        raise TraceError(f"{path} is not a trace: no list of traceEvents")
    names, order, events = {}, {}, []
    for k, e in enumerate(raw):
        if not isinstance(e, dict) or not isinstance(e.get("name"), str):
            raise TraceError(f"{path}: event {k} is not an object with a name")
        phase, tid, arguments = e.get("ph"), e.get("tid", 0), e.get("args", {})
        if isinstance(tid, bool) or not isinstance(tid, (int, str)):
            raise TraceError(f"{path}: event {k} ({e['name']}) has a tid that is no number or name")
        if not isinstance(arguments, dict):
            raise TraceError(f"{path}: event {k} ({e['name']}) has args that are not an object")
        if phase == "M":
            if e["name"] == "thread_name":
                names[tid] = str(arguments.get("name", tid))
            elif e["name"] == "thread_sort_index":
                index = arguments.get("sort_index", 0)
                if isinstance(index, bool) or not isinstance(index, int):
                    raise TraceError(f"{path}: event {k} has a sort_index that is no whole number")
                order[tid] = index
            continue
        if phase not in ("X", "i", "I"):
            continue
        start, duration = e.get("ts"), e.get("dur", 0) if phase == "X" else 0
        for what, value in (("ts", start), ("dur", duration)):
            if not finite(value):
                raise TraceError(f"{path}: event {k} ({e['name']}) has no finite {what}")
        if duration < 0:
            raise TraceError(f"{path}: event {k} ({e['name']}) has a negative duration")
        events.append({"name": e["name"], "tid": tid, "start": float(start), "end": float(start) + float(duration),
                       "instant": phase != "X", "args": arguments})
    if not events:
        raise TraceError(f"{path} holds no events")
    tids = {e["tid"] for e in events} | set(names)
    threads = sorted(tids, key=lambda t: (order.get(t, 1 << 20), str(names.get(t, t)), str(t)))
    return [(t, names.get(t, f"thread {t}")) for t in threads], events


def window(events, launch=None, launches=3, frame=None):
    """The span of time to draw, in microseconds, and its title."""
    def named(name):
        return sorted((e for e in events if e["name"] == name and not e["instant"]), key=lambda e: e["start"])
    if frame is not None:
        frames = [e for e in named("frame") if e["args"].get("frame") == frame]
        if not frames:
            raise TraceError(f"no frame {frame} in the trace ({len(named('frame'))} frames, from 0)")
        copies = named("frame copy")
        start = copies[frame]["start"] if frame < len(copies) else frames[0]["start"]
        return start, frames[0]["end"], f"frame {frame}"
    all_launches = named("launch")
    if not all_launches:
        raise TraceError("no launch in the trace (a run on the host has none)")
    count = min(launches, len(all_launches))
    first = launch if launch is not None else min(100, len(all_launches) - count + 1)
    if not 1 <= first <= len(all_launches):
        raise TraceError(f"no launch {first} in the trace ({len(all_launches)} launches, from 1)")
    shown = all_launches[first - 1:first - 1 + count]
    title = f"launches {first} to {first + len(shown) - 1}" if len(shown) > 1 else f"launch {first}"
    return shown[0]["start"], shown[-1]["end"], title


def depths(events):
    """Each complete event's depth of nesting on its thread (0: outermost)."""
    depth = {}
    by_thread = {}
    for k, e in enumerate(events):
        if not e["instant"]:
            by_thread.setdefault(e["tid"], []).append(k)
    for indices in by_thread.values():
        indices.sort(key=lambda k: (events[k]["start"], -events[k]["end"]))
        open_ends = []
        for k in indices:
            while open_ends and open_ends[-1] <= events[k]["start"]:
                open_ends.pop()
            depth[k] = len(open_ends)
            open_ends.append(events[k]["end"])
    return depth


def draw(threads, events, start, end, title):
    """The figure: time from start in microseconds across, a row a thread
    (the first MAX_ROWS of them).  The bars of one name, thread and depth
    are one collection and the instants of one name one line, so that the
    time to draw follows the events, not their square."""
    plt = pictures.matplotlib_pyplot(TOOL)
    margin = (end - start) * 0.02
    low, high = start - margin, end + margin
    threads = threads[:MAX_ROWS]
    row = {tid: k for k, (tid, _) in enumerate(threads)}
    figure, axes = plt.subplots(figsize=(12, 1.2 + 0.32 * len(threads)))
    depth = depths(events)
    bars = {}  # (depth, name, thread) -> the bars' (start, length), outer depths first
    for k in sorted(depth, key=lambda k: depth[k]):
        e = events[k]
        if e["end"] < low or e["start"] > high or e["tid"] not in row:
            continue
        bars.setdefault((min(depth[k], len(HEIGHTS) - 1), e["name"], e["tid"]), []).append(
            (e["start"] - start, e["end"] - e["start"]))
    seen = set()
    for (level, name, tid), spans in bars.items():
        height = HEIGHTS[level]
        axes.broken_barh(spans, (row[tid] - height / 2, height), facecolors=COLOURS.get(name, OTHER),
                         edgecolor="none", label=name if name not in seen else None)
        seen.add(name)
    instants = {}
    for e in events:
        if e["instant"] and low <= e["start"] <= high and e["tid"] in row:
            instants.setdefault(e["name"], ([], []))
            instants[e["name"]][0].append(e["start"] - start)
            instants[e["name"]][1].append(row[e["tid"]])
    for name, (xs, ys) in instants.items():
        marker, colour = MARKERS.get(name, ("o", OTHER))
        axes.plot(xs, ys, marker=marker, color=colour, linestyle="none", label=name if name not in seen else None)
        seen.add(name)
    axes.set_xlim(low - start, high - start)
    axes.set_ylim(len(threads) - 0.5, -0.5)
    axes.set_yticks(range(len(threads)), [name for _, name in threads], fontsize="small")
    axes.set_xlabel(f"microseconds from the start of {title}")
    axes.set_title(f"{title}: {end - start:.1f} us")
    axes.grid(True, axis="x", alpha=0.3)
    # The legend in the colours' order, whatever order the bars came in.
    handles, labels = axes.get_legend_handles_labels()
    rank = {name: k for k, name in enumerate([*COLOURS, *MARKERS])}
    ordered = sorted(zip(labels, handles), key=lambda pair: rank.get(pair[0], len(rank)))
    legend = axes.legend([h for _, h in ordered], [label for label, _ in ordered], loc="upper left",
                         bbox_to_anchor=(1.01, 1), fontsize="small")
    # The legend hangs from the axes' top: a figure of few rows is made
    # tall enough for the whole of it and the axes' title and labels (about
    # an inch), then taller should the layout still leave some out.
    figure.canvas.draw()
    figure.set_figheight(max(figure.get_figheight(), legend.get_window_extent().height / figure.dpi + 1.1))
    figure.tight_layout()
    for _ in range(4):
        figure.canvas.draw()
        short = -legend.get_window_extent().y0 / figure.dpi
        if short <= 0:
            break
        figure.set_figheight(figure.get_figheight() + short + 0.1)
        figure.tight_layout()
    return figure


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=pictures.STATUSES)
    parser.add_argument("trace", help="a file written with VORTRACE_TRACE=FILE")
    parser.add_argument("-o", "--output", default="trace.png", help=pictures.OUTPUT_HELP.format(default="trace.png"))
    parser.add_argument("--launch", type=int, help="the first launch drawn, from 1 (default: the 100th)")
    parser.add_argument("--launches", type=int, default=3, help="how many launches (default 3)")
    parser.add_argument("--frame", type=int, help="draw frame K (from 0) instead of launches")
    arguments = parser.parse_args()
    if arguments.launches < 1:
        parser.error("--launches must be at least 1")
    pictures.refuse_folder(TOOL, arguments.output)
    try:
        threads, events = load(arguments.trace)
        start, end, title = window(events, arguments.launch, arguments.launches, arguments.frame)
    except TraceError as e:
        sys.exit(f"{TOOL}: {pictures.printable(e)}")
    if len(threads) > MAX_ROWS:
        print(f"{TOOL}: {len(threads)} threads: the first {MAX_ROWS} are drawn", file=sys.stderr)
    pictures.save_png(TOOL, draw(threads, events, start, end, title), arguments.output)


if __name__ == "__main__":
    pictures.run_tool(TOOL, main)
